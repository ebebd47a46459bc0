#include "fs/read_bounded.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace varnok {

Result<std::string> readBounded(const std::string& path, size_t limit, bool noFollow) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) return sysErr("open", path, errno);
    std::string data(limit + 1, '\0');
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return sysErr("read", path, e);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    data.resize(got);
    return data;
}

}  // namespace varnok
