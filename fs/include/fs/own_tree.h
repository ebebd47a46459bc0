// Removal of a working folder the updater created itself.
#pragma once

#include <string>

#include "common/error.h"

namespace varnok {

// Removes the confined folder depth first, entries in name order. It never follows or removes a
// link: at the first one it stops with kind integrity ("Verknüpfung im Arbeitsordner: <entry>");
// entries removed before it stay removed.
Status RemoveOwnTree(const std::string& root, const std::string& folder);

}  // namespace varnok
