/*
 * Writes a whole buffer to a descriptor: a short write moves the view on by the bytes taken, and
 * EINTR repeats the call.
 */
#include "fs/write_full.h"

#include <unistd.h>

#include <cerrno>

namespace varnok {

Status writeFull(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysErr("write", path, errno);
        }
        bytes.remove_prefix(size_t(n));
    }
    return {};
}

}  // namespace varnok
