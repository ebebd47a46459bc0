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
// Where InRootOnDisk puts rel, without looking at the disk: for a caller that opens its folder
// beneath the root without following links and looks at the entry through that folder.
Result<std::string> OnDiskPath(std::string_view root, std::string_view rel);

}  // namespace varnok
