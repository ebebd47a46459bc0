// Digests of client files and the test whether a file on disk is a signed entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace varnok {

struct FileDigest {
    int64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
};

// Receives each block as it is read (to copy the file in the same pass); an error stops the read.
using BlockSink = std::function<Status(std::string_view block)>;

// Length and SHA-256 of what an open descriptor yields from its current offset to its end; each
// block also goes to alsoTo when one is given.
Result<FileDigest> hashFd(int fd, const std::string& path, const BlockSink& alsoTo = {});
// The same for the file at path (a link is followed; confinement is the caller's business).
Result<FileDigest> hashFile(const std::string& path);

// SHA-256 of a confined file as 64 lower-case hex characters; streams the file.
Result<std::string> Hash(const std::string& root, const std::string& path);

// Whether the confined path is a regular file of exactly this size and digest text. Missing,
// not regular, another size or another digest: false without error.
Result<bool> Matches(const std::string& root, const std::string& path, int64_t size, const std::string& digest);

}  // namespace varnok
