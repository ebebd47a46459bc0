// Atomic exchange of two folder entries.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"

namespace varnok {

using ExchangeFn = std::function<Status(const std::string& a, const std::string& b)>;

// The system's exchange: renameat2(RENAME_EXCHANGE) on Linux, ENOSYS where there is none.
Status exchangeDirsOS(const std::string& a, const std::string& b);

// The exchange the package swap uses; exchangeDirsOS unless replaced (tests inject failures).
// Callers accept a failure and fall back to two renames.
extern ExchangeFn exchangeDirs;

}  // namespace varnok
