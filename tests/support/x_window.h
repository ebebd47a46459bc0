// Acting on a real X server's windows the way a window manager would.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace varnok::testing {

// Sends the close request (WM_DELETE_WINDOW) to the shown top-level window with that title, as a
// title bar's close button does; false when there is no such window (yet).
bool closeWindowNamed(const std::string& display, const std::string& title);

// Whether a top-level window with that title is shown (mapped and viewable) right now.
bool windowShown(const std::string& display, const std::string& title);

// Notes the title of every top-level window mapped on the display while it lives, however briefly
// it shows: a look at the window list now and then would miss a window that comes and goes.
class MappedWindows {
public:
    explicit MappedWindows(const std::string& display);
    ~MappedWindows();
    MappedWindows(const MappedWindows&) = delete;
    MappedWindows& operator=(const MappedWindows&) = delete;

    bool watching() const;                  // false when the display could not be opened
    std::vector<std::string> titles() const;  // in the order they were mapped

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace varnok::testing
