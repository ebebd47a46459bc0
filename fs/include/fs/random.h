// Random names from the operating system's secure source.
#pragma once

#include <cstddef>
#include <string>

namespace varnok {

// n random bytes as 2n lower-case hex characters. A failing random source ends the process:
// there is no weaker fallback.
std::string randomHex(size_t n);

}  // namespace varnok
