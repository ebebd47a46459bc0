#include "fs/read_bounded.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fs/unique_fd.h"

namespace varnok {

Result<std::string> readBounded(const std::string& path, size_t limit, bool noFollow) {
    // A confined read (noFollow) also never waits on a FIFO or device planted at the path: the
    // open does not block and the descriptor must be a regular file before anything is read.
    const int flags = O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW | O_NONBLOCK : 0);
    const UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return sysErr("open", path, errno);
    if (noFollow) {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return sysErr("fstat", path, errno);
        if (!S_ISREG(st.st_mode)) return plainErr(path + " ist keine normale Datei");
    }
    // Grows with what the file really holds: a large limit costs nothing for a small file.
    std::string data;
    char buf[65536];
    while (data.size() <= limit) {
        const size_t want = std::min(sizeof buf, limit + 1 - data.size());
        const ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysErr("read", path, errno);
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

}  // namespace varnok
