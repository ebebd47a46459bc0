// Free space on the file system that holds a path.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace varnok {

// Bytes available to unprivileged users (available blocks times block size).
Result<uint64_t> freeSpace(const std::string& path);

// Fails with kind disk when the file system of path has less than bytes free; succeeds when the
// free space cannot be measured.
Status needFree(const std::string& path, uint64_t bytes);

}  // namespace varnok
