// The stand-ins for the macOS-only calls where the backend runs on GNUstep: the Linux backend's
// /proc process table and desktop opener, and the file toolkit's own exchange.
#include <signal.h>

#include <cstdlib>

#include "bundle/bundle.h"
#include "desktop_env.h"
#include "open_folder.h"
#include "proc_table.h"
#include "running_apps.h"
#include "system.h"

// Last: Xlib defines plain words (Status, None, Bool) as macros.
#include <X11/Xlib.h>

namespace varnok::launcher::darwin_backend::system {

bool processAlive(int pid) { return linux_backend::processAlive(pid); }
std::vector<int> allPids() { return linux_backend::listPids(); }
std::vector<int> childPids(int pid) { return linux_backend::listChildren(pid); }
std::optional<std::string> pidPath(int pid) { return linux_backend::executableOf(pid); }
std::optional<std::string> commandLine(int pid) { return linux_backend::commandLineOf(pid); }

std::vector<Platform::RunningApp> runningApplications(const std::string& bundleID) {
    return linux_backend::runningAppsWithBundleID(bundleID);
}

// Another launcher takes SIGTERM as an orderly quit from its main loop.
void terminateApp(int pid) {
    if (pid > 0) ::kill(pid, SIGTERM);
}
void forceTerminateApp(int pid) {
    if (pid > 0) ::kill(pid, SIGKILL);
}

bool isAppleSilicon() { return false; }
// The game's keyboard fix concerns Mac keyboards only.
std::optional<std::string> pickupScanCode() { return std::nullopt; }

DisplayCheck::DisplayCheck() : connection_(XOpenDisplay(nullptr)) {
    if (connection_ != nullptr) return;
    const char* name = std::getenv("DISPLAY");
    missing_ = name != nullptr && *name != '\0' ? std::string("cannot open the display ") + name
                                                : std::string("no display (DISPLAY is not set)");
}

DisplayCheck::~DisplayCheck() {
    if (connection_ != nullptr) XCloseDisplay(static_cast<Display*>(connection_));
}

void openApplication(const std::string& bundlePath) { linux_backend::openApplicationDetached(bundlePath); }
void openPath(const std::string& path) { linux_backend::openFolderDetached(path); }
// No application database to tell: a bundle is found by its path.
void registerApp(const std::string&) {}

// The stand-ins travel inside the bundle, so the running copy always finds its own.
std::string toolPath(const std::string& name, const std::string& ownExecutable) {
    return toolsOf(bundleOf(ownExecutable)) + "/" + name;
}

std::string defaultInstallDir() { return linux_backend::installDirFrom(std::getenv); }

Ops& swapOps() { return systemOps(); }

}  // namespace varnok::launcher::darwin_backend::system
