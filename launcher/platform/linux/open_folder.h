#pragma once

#include <string>

namespace varnok::launcher::linux_backend {

// Starts `xdg-open path` in a session of its own, without a shell, and returns at once; a
// detached thread reaps it. False when it could not be started.
bool openFolderDetached(const std::string& path);

// Starts <bundle>/Contents/MacOS/<bundle name without .app> the same way.
bool openApplicationDetached(const std::string& bundle);

}  // namespace varnok::launcher::linux_backend
