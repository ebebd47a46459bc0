#include "common/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace varnok {

void writeOut(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a closed reader must not stop the work
        s.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace varnok
