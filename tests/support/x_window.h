// Acting on a real X server's windows the way a window manager would.
#pragma once

#include <string>

namespace varnok::testing {

// Sends the close request (WM_DELETE_WINDOW) to the shown top-level window with that title, as a
// title bar's close button does; false when there is no such window (yet).
bool closeWindowNamed(const std::string& display, const std::string& title);

// Whether a top-level window with that title is shown (mapped and viewable) right now.
bool windowShown(const std::string& display, const std::string& title);

}  // namespace varnok::testing
