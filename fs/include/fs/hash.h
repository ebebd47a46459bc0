// Digests of client files and the test whether a file on disk is a signed entry.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace varnok {

struct FileDigest {
    int64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
};

// Length and SHA-256 of what an open descriptor yields from its current offset to its end.
Result<FileDigest> hashFd(int fd, const std::string& path);
// The same for the file at path (a link is followed; confinement is the caller's business).
Result<FileDigest> hashFile(const std::string& path);

// SHA-256 of a confined file as 64 lower-case hex characters; streams the file.
Result<std::string> Hash(const std::string& root, const std::string& path);

// Whether the confined path is a regular file of exactly this size and digest text. Missing,
// not regular, another size or another digest: false without error.
Result<bool> Matches(const std::string& root, const std::string& path, int64_t size, const std::string& digest);

}  // namespace varnok
