// Free space on the file system that holds a path.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace varnok {

// Bytes available to unprivileged users (available blocks times block size).
Result<uint64_t> freeSpace(const std::string& path);

}  // namespace varnok
