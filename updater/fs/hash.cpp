/*
 * Hashes files in bounded reads and compares the result with an expected size and digest. Both
 * public functions first pass the path to check() with its root, and open or examine the file only
 * if that succeeds.
 */
#include "fs/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/sha256.h"
#include "fs/fileinfo.h"
#include "fs/saferoot.h"

namespace varnok {

namespace {

constexpr size_t bufSize = 1 << 20;

Result<std::string> hashFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysErr("open", path, errno);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // One buffer per thread: hashing many files does not allocate and fault in a fresh one each time.
    thread_local std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(bufSize);
    Sha256 h;
    while (true) {
        ssize_t n = read(fd, buf.get(), bufSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close() may change errno, so the reason is saved first.
            int e = errno;
            close(fd);
            return sysErr("read", path, e);
        }
        if (n == 0) break;
        h.update(buf.get(), size_t(n));
    }
    close(fd);
    return h.finishHex();
}

}  // namespace

Result<std::string> Hash(const std::string& root, const std::string& path) {
    if (auto c = check(root, path); !c) return std::unexpected(c.error());
    return hashFile(path);
}

Result<bool> Matches(const std::string& root, const std::string& path, int64_t size, const std::string& digest) {
    if (auto c = check(root, path); !c) return std::unexpected(c.error());
    auto info = isRegular(path);
    // The cheap size test comes first, so a file of another size is never read.
    if (!info || int64_t(info->st_size) != size) return false;
    auto h = Hash(root, path);
    if (!h) return std::unexpected(h.error());
    // This is a plain text comparison: a digest in upper-case hex would not match.
    return *h == digest;
}

}  // namespace varnok
