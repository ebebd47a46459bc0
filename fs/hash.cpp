/*
 * Streams files through SHA-256, counting the bytes on the way, and compares a file with an
 * expected size and digest. The reading happens in hashFd: hashFile opens the path for it, Hash
 * confines the path to a root before that, and Matches puts a cheap size test ahead of Hash.
 */
#include "fs/hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/sha256.h"
#include "fs/fileinfo.h"
#include "fs/saferoot.h"
#include "fs/unique_fd.h"

namespace varnok {

namespace {

constexpr size_t bufSize = 1 << 20;

}  // namespace

Result<FileDigest> hashFd(int fd, const std::string& path, const BlockSink& alsoTo) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // One buffer per thread: hashing many files does not allocate and fault in a fresh one each time.
    thread_local std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(bufSize);
    Sha256 h;
    FileDigest d;
    while (true) {
        const ssize_t n = ::read(fd, buf.get(), bufSize);
        // A signal that arrives before any data is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysErr("read", path, errno);
        if (n == 0) break;
        h.update(buf.get(), size_t(n));
        d.size += n;
        if (alsoTo) {
            // The view points into this thread's shared buffer, so a sink must finish with the
            // block before it returns and must not call hashFd itself.
            if (auto s = alsoTo(std::string_view(buf.get(), size_t(n))); !s) return std::unexpected(s.error());
        }
    }
    d.sha256 = h.finishHex();
    return d;
}

Result<FileDigest> hashFile(const std::string& path) {
    const auto fd = openRegular(path);
    if (!fd) return std::unexpected(fd.error());
    return hashFd(fd->get(), path);
}

Result<std::string> Hash(const std::string& root, const std::string& path) {
    if (auto c = check(root, path); !c) return std::unexpected(c.error());
    auto d = hashFile(path);
    if (!d) return std::unexpected(d.error());
    return std::move(d->sha256);
}

Result<bool> Matches(const std::string& root, const std::string& path, int64_t size, const std::string& digest) {
    if (auto c = check(root, path); !c) return std::unexpected(c.error());
    auto info = isRegular(path);
    // Another size settles the answer without reading any content.
    if (!info || int64_t(info->st_size) != size) return false;
    auto h = Hash(root, path);
    if (!h) return std::unexpected(h.error());
    return *h == digest;
}

}  // namespace varnok
