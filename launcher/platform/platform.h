// Everything the launcher needs from the system it runs on, as one interface. The launcher's
// logic (launcher/core) is written once against it; each system has a backend folder beside this
// header (linux/ here: GTK 3 and /proc; macOS: AppKit and Foundation, see docs/macos-backend.md).
// The core never includes a backend; main() picks the one that was built.
#pragma once

#include <chrono>
#include <cstdint>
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

class Platform {
public:
    virtual ~Platform() = default;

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

    // --- the desktop ---

    // Shows a folder in the file manager; returns at once.
    virtual void openFolder(const std::string& path) = 0;
    // Opens an application bundle as the desktop would; returns at once, a failure goes unseen.
    virtual void openApplication(const std::string& bundlePath) = 0;
    // Asks the system not to end the launcher on its own (idle or sudden termination) while the
    // game runs.
    virtual void holdOffTermination(const std::string& reason) = 0;
    // Opens a downloaded disk image as the desktop would (the Finder mounts it); returns at once.
    virtual void openDocument(const std::string& path) = 0;
    // Tells the system's application database about an app bundle that just moved into place
    // (Launch Services on macOS); nothing where there is no such database.
    virtual void registerApp(const std::string& bundlePath) = 0;
    // The full path of a system tool the self-update runs ("hdiutil", "codesign", "ditto",
    // "xattr", "open"): /usr/bin/<name> on macOS; elsewhere the stand-in with the same arguments
    // and contract that the app bundle ships in Contents/Resources/tools.
    virtual std::string toolPath(const std::string& name) const = 0;

    // --- processes (any thread unless said otherwise) ---

    // Whether a process with this id exists (also one of another user). Ids below 1 never do.
    virtual bool isAlive(int pid) const = 0;
    // Every process id, in the order the system lists them.
    virtual std::vector<int> allPids() const = 0;
    // The direct children of pid, ids of 1 and above only.
    virtual std::vector<int> childPids(int pid) const = 0;
    // The absolute path of the process's executable; none when it cannot be read.
    virtual std::optional<std::string> pidPath(int pid) const = 0;
    // The process's command line as `ps axww -o args=` prints it: its arguments joined by blanks.
    // None when it cannot be read (gone meanwhile).
    virtual std::optional<std::string> commandLine(int pid) const = 0;
    // The device number of the file system object at path; none when it cannot be read.
    virtual std::optional<std::uint64_t> deviceOf(const std::string& path) const = 0;

    // A running copy of an application: its process and the bundle it runs from, when known.
    struct RunningApp {
        int pid = 0;
        std::optional<std::string> bundlePath;
    };
    // The running applications with this bundle identifier. Main thread.
    virtual std::vector<RunningApp> runningApplications(const std::string& bundleID) const = 0;
    // Asks an application to quit in order / ends it at once. Main thread.
    virtual void terminateApp(int pid) = 0;
    virtual void forceTerminateApp(int pid) = 0;

    // --- facts about the machine and the user ---

    // The user's preferred languages, most preferred first, as locale names ("de-AT", "pt_BR").
    virtual std::vector<std::string> preferredLanguages() const = 0;
    // The launcher's data folder when VARNOK_DATA_DIR does not name one.
    virtual std::string defaultDataDir() const = 0;
    // The folder an installed app belongs in when VARNOK_TEST_INSTALL_DIR does not name one.
    virtual std::string defaultInstallDir() const = 0;
    virtual bool isAppleSilicon() const = 0;
    // The keyboard scan code the game's pickup key needs on this keyboard layout, when it needs
    // one. Main thread.
    virtual std::optional<std::string> pickupScanCode() const = 0;
    // The running executable's own path, links resolved.
    virtual std::string executablePath() const = 0;
};

}  // namespace varnok::launcher
