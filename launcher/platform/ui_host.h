// The launcher's user interface host: the event loop and the main thread, work posted to it, the
// one window and modal alerts. Implemented by each system's backend (linux/ here: GTK 3; macOS:
// AppKit, see docs/macos-backend.md); the core never includes a backend.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnok::launcher {

enum class AlertStyle { warning, informational };

// A modal alert as the launcher asks it: a headline, the caller's text, buttons left to right in
// the order given (the first is the default button).
struct Alert {
    std::string headline;
    std::string text;
    std::vector<std::string> buttons;
    AlertStyle style = AlertStyle::warning;
};

// What a timer armed for an open alert may do while the alert runs.
class OpenAlert {
public:
    virtual ~OpenAlert() = default;
    // The alert's window as a PNG file; false when it could not be pictured or written.
    virtual bool snapshot(const std::string& pngPath) = 0;
    // Closes the alert as if button `answer` had been chosen (any number, also out of range).
    virtual void end(int answer) = 0;
};

class UiHost {
public:
    virtual ~UiHost() = default;

    // --- application and main thread ---

    // Runs the application's event loop: calls launched() on the main thread once the loop runs,
    // returns when terminate() has been called. Application mode only.
    virtual void runApplication(const std::function<void()>& launched) = 0;
    // Ends the event loop (asynchronously when called off the main thread).
    virtual void terminate() = 0;
    virtual bool isMainThread() const = 0;
    // Runs work on the main thread later, in call order; returns at once.
    virtual void post(std::function<void()> work) = 0;
    // Runs work on the main thread once delay has passed; returns at once.
    virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    // Asks the user defaults to keep no windows across starts (macOS); nothing elsewhere.
    virtual void setNoWindowRestoration() = 0;

    // --- the launcher window (main thread only) ---

    // Builds and shows the window (title, icon, status line, bar, detail line), brings it to the
    // front; closed() runs on the main thread when the player closes it.
    virtual void buildWindow(const std::string& title, const std::string& iconPath,
                             std::function<void()> closed) = 0;
    // Status line and detail line; a value shows a determinate bar at it, none a moving bar.
    virtual void showStatus(const std::string& text, std::optional<double> value, const std::string& detail) = 0;
    // The window with its title bar as a PNG file; false when there is no window or it failed.
    virtual bool snapshotWindow(const std::string& pngPath) = 0;
    // Hidden, not closed; showWindow brings it back to the front.
    virtual void hideWindow() = 0;
    virtual void showWindow() = 0;
    // Accessory: the application keeps running without a taskbar or Dock entry. Leaving it makes
    // the application a regular one again and brings it to the front.
    virtual void setAccessoryMode(bool accessory) = 0;

    // Runs a modal alert on the main thread and returns the chosen button's position. When
    // timerDelay is set, onTimer runs once that long after the alert opened, while it is open.
    virtual int runAlert(const Alert& alert, std::optional<std::chrono::milliseconds> timerDelay,
                         const std::function<void(OpenAlert&)>& onTimer) = 0;
};

}  // namespace varnok::launcher
