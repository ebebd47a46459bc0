#pragma once

#include <string>

namespace varnok::launcher::linux_backend {

// Starts `xdg-open path` in a session of its own, without a shell, and returns at once; a
// detached thread reaps it. False when it could not be started.
bool openFolderDetached(const std::string& path);

}  // namespace varnok::launcher::linux_backend
