// Reading a file that must be small, without trusting its size.
#pragma once

#include <string>

#include "common/error.h"

namespace varnok {

// The size limit of the small state and record files (journals, records, version marks).
inline constexpr size_t kSmallFileLimit = 65536;

// Reads at most limit + 1 bytes, so the caller can tell "too big" apart from "exactly at the
// limit" without reading the rest. noFollow refuses a link in the file's place, and anything but
// a regular file (a FIFO, a device) without waiting on it.
Result<std::string> readBounded(const std::string& path, size_t limit, bool noFollow = false);

}  // namespace varnok
