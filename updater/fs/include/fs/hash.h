// Digests of client files and the test whether a file on disk is a signed entry.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace varnok {

// SHA-256 of a confined file as 64 lower-case hex characters; streams the file.
Result<std::string> Hash(const std::string& root, const std::string& path);

// Whether the confined path is a regular file of exactly this size and digest text. Missing,
// not regular, another size or another digest: false without error.
Result<bool> Matches(const std::string& root, const std::string& path, int64_t size, const std::string& digest);

}  // namespace varnok
