#include "fs/read_bounded.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fs/unique_fd.h"

namespace varnok {

Result<std::string> readBounded(const std::string& path, size_t limit, bool noFollow) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0)));
    if (!fd) return sysErr("open", path, errno);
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
