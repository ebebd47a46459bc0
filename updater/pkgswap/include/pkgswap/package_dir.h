// What a Linux package folder is, and the check of an unpacked package tree before it may
// replace the installed one.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/error.h"

namespace varnok {

// Entries that make a folder a package folder.
inline constexpr std::array<std::string_view, 4> kPackageMarkers{"VarnokQX3.sh", "varnok-update",
                                                                 "varnok-runtime.txt", "wine"};

// The folder made absolute with links resolved, when it holds every marker.
Result<std::string> PackageDir(const std::string& dir);

// Walks the unpacked folder without following links: only folders, regular files and relative
// links that stay inside the folder are allowed (kind integrity otherwise). A link's target is
// resolved through the tree as it is, following the links inside it, so a chain of links that
// leads out, or round in a loop, is refused too.
Status checkTree(const std::string& root);

}  // namespace varnok
