// Cuts a stream into lines as its pieces arrive, for the runners of common.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace varnok {

class LineSplitter {
public:
    using Handle = std::function<void(std::string_view line)>;
    using Note = std::function<void(const std::string& what)>;
    LineSplitter(size_t maxLine, Handle handle, Note note = {})
        : maxLine_(maxLine), handle_(std::move(handle)), note_(std::move(note)) {}

    // Hands over each line the piece completes (line feed removed). Only the new bytes are
    // searched; a line longer than maxLine is dropped whole, without being held.
    void feed(std::string_view piece);
    // Hands over what follows the last line feed, if anything.
    void finish();

private:
    size_t maxLine_;
    Handle handle_;
    Note note_;
    std::string line_;       // the current line so far, never more than maxLine bytes
    bool dropping_ = false;  // inside a line over the bound: skipped up to its line feed
};

}  // namespace varnok
