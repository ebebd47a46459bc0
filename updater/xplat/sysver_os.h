// The part of the system version that only the system itself can tell.
#pragma once

#include <string>

namespace varnok {

// The macOS product version of this machine; empty where it is not macOS or cannot be read.
std::string macProductVersion();

}  // namespace varnok
