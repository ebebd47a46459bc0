// Opening a folder below a root one element at a time, never through a link: what is done
// through the descriptor afterwards stays in that folder even when a path element is swapped
// for a link meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "fs/unique_fd.h"

namespace varnok {

// The folder dir (root itself or a clean path below it) opened from root. With create, missing
// elements are made (0755). A link on the way fails with kind integrity ("Verknüpfungen sind im
// Clientpfad nicht erlaubt: <path>"), a folder outside root with "Pfad verlässt den Clientordner".
Result<UniqueFd> openDirBeneath(const std::string& root, const std::string& dir, bool create);
// The same from root held open as rootFd, for a caller that opens many folders below it.
Result<UniqueFd> openDirBeneath(int rootFd, const std::string& root, const std::string& dir, bool create);

}  // namespace varnok
