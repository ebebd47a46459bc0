// The calls that exist only on macOS, behind plain C++ functions: system_darwin.mm makes them on
// Apple's systems, system_linux.cpp stands in for them where the backend runs on GNUstep (the
// /proc process table, the desktop's opener, the file toolkit's exchange).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fs/ops.h"
#include "platform.h"

namespace varnok::launcher::darwin_backend::system {

// --- the process table ---

// Signal 0 reaches it (or it belongs to another user) and it has not ended (a zombie has).
bool processAlive(int pid);
std::vector<int> allPids();
std::vector<int> childPids(int pid);
std::optional<std::string> pidPath(int pid);
// The process's arguments joined by blanks, as `ps -o args=` prints them; none when unreadable.
std::optional<std::string> commandLine(int pid);
// The running applications with this bundle identifier and the bundles they run from. Main thread.
std::vector<Platform::RunningApp> runningApplications(const std::string& bundleID);
// Asks the application to quit in order / ends it at once. Main thread.
void terminateApp(int pid);
void forceTerminateApp(int pid);

// --- the machine ---

// An Apple silicon Mac, also when the launcher itself runs translated by Rosetta.
bool isAppleSilicon();
// The scan code the game's pickup key needs on the current keyboard layout, when it needs one.
// Main thread.
std::optional<std::string> pickupScanCode();

// --- the desktop ---

// A look at the display before the application is made (GNUstep's ends the process when it
// finds none). While it lives it holds its connection: a server that resets once its last client
// has gone must not reset between this look and the application's own connection.
class DisplayCheck {
public:
    DisplayCheck();
    ~DisplayCheck();
    DisplayCheck(const DisplayCheck&) = delete;
    DisplayCheck& operator=(const DisplayCheck&) = delete;
    // Why no window can be shown; none when one can.
    const std::optional<std::string>& missing() const { return missing_; }

private:
    void* connection_ = nullptr;
    std::optional<std::string> missing_;
};

// Opens an application bundle as the Finder would; returns at once, a failure goes unseen.
void openApplication(const std::string& bundlePath);
// Opens a folder or a document with its default application; returns at once.
void openPath(const std::string& path);
void registerApp(const std::string& bundlePath);
// The system tool the self-update runs; ownExecutable is the running launcher's executable.
std::string toolPath(const std::string& name, const std::string& ownExecutable);
std::string defaultInstallDir();

// --- the bundle swap ---

// The operations the swap helper runs with: the exchange of two folders in one step.
Ops& swapOps();

}  // namespace varnok::launcher::darwin_backend::system
