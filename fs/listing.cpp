/*
 * Reads a folder's entry names and returns them sorted. listDir opens the path and hands the
 * descriptor to listOpenDir, which owns it from then on, also when it fails.
 */
#include "fs/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace varnok {

Result<std::vector<std::string>> listOpenDir(int fd, const std::string& path) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return sysErr("open", path, e);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno, zeroed before each call,
    // tells them apart.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n(e->d_name);
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return sysErr("readdirent", path, err);
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::vector<std::string>> listDir(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sysErr("open", path, errno);
    return listOpenDir(fd, path);
}

}  // namespace varnok
