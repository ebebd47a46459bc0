// Creating a folder with its missing parents (mkdir -p, permissions 0755 unless asked otherwise).
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace varnok {

// Succeeds when the folder exists afterwards, also when another process made it meanwhile;
// an existing non-folder on the way fails. Folders made here get mode (less the umask); existing
// ones are left as they are.
Status makeDirs(const std::string& path, mode_t mode = 0755);

}  // namespace varnok
