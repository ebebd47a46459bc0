// Client paths on disk: a path the client file policy accepts, joined to the client folder and
// confined to it.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace varnok {

// Joins a client path (one the client file policy accepts) to the root and confines it.
Result<std::string> InRoot(std::string_view root, std::string_view rel);

// As InRoot, but README.txt lives at Patchnotizen/README.txt on disk.
Result<std::string> InRootOnDisk(std::string_view root, std::string_view rel);

}  // namespace varnok
