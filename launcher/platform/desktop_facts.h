// What the launcher knows of and asks from the desktop it runs on: facts about the machine, the
// user and the running executable, and requests to the desktop (open a folder, an app, a
// document). Usable without an event loop: the swap helper has one of these and no UI host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnok::launcher {

class DesktopFacts {
public:
    virtual ~DesktopFacts() = default;

    // --- requests to the desktop (any thread unless said otherwise) ---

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
    // The device number of the file system object at path; none when it cannot be read.
    virtual std::optional<std::uint64_t> deviceOf(const std::string& path) const = 0;
};

}  // namespace varnok::launcher
