// Creating a folder with its missing parents (mkdir -p, permissions 0755).
#pragma once

#include <string>

#include "common/error.h"

namespace varnok {

// Succeeds when the folder exists afterwards, also when another process made it meanwhile;
// an existing non-folder on the way fails.
Status makeDirs(const std::string& path);

}  // namespace varnok
