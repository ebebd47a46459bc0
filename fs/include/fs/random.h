// Random names from the operating system's secure source.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

namespace varnok {

// n random bytes as 2n lower-case hex characters. A failing random source is an error: there is
// no weaker fallback.
Result<std::string> randomHex(size_t n);

}  // namespace varnok
