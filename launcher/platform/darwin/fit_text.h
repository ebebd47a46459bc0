// Shortening a text to what its box can show. Portable: the box's own layout answers whether a
// candidate fits, so the text drawn is exactly the text that was measured.
#pragma once

#include <functional>
#include <string>

namespace varnok::launcher::darwin_backend {

// What goes when a text is too long: its end (a sentence keeps how it starts) or its middle (a
// path keeps its folder and its file name).
enum class Cut { end, middle };

// `text` itself when it fits, else the longest text made of its start (and with Cut::middle its
// end) around an ellipsis that fits; just the ellipsis when nothing else does. Characters are
// kept or dropped whole (UTF-8). fits() must accept every shorter candidate once it accepts one.
std::string fitText(const std::string& text, Cut cut, const std::function<bool(const std::string&)>& fits);

}  // namespace varnok::launcher::darwin_backend
