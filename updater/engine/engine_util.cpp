/*
 * Looks up, lists and reads files through plain POSIX calls, reporting a failed look-up as an
 * empty value and other failures as an error that carries errno.
 */
#include "engine_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace varnok::engine_detail {

std::optional<struct stat> lookAt(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

Result<std::vector<std::string>> listDir(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return sysErr("open", path, errno);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = readdir(d)) {
        const std::string_view n(e->d_name);
        if (n != "." && n != "..") names.emplace_back(n);
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared before each call because emplace_back may have changed it.
        errno = 0;
    }
    const int err = errno;
    closedir(d);
    if (err != 0) return sysErr("readdirent", path, err);
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::string> readWhole(const std::string& path, int64_t max) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return sysErr("open", path, errno);
    std::string out;
    char buf[65536];
    while (static_cast<int64_t>(out.size()) <= max) {
        // With max 10 and 8 bytes read, want is at most 3, so out stops at 11 bytes.
        const size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(max + 1 - static_cast<int64_t>(out.size())));
        const ssize_t n = read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int e = errno;
            close(fd);
            return sysErr("read", path, e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

}  // namespace varnok::engine_detail
