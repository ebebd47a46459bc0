/*
 * Opens a file and tries once for an exclusive lock: an empty optional means another holder has
 * it.
 */
#include "fs/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace varnok {

Result<std::optional<UniqueFd>> tryLockFile(const std::string& path, int flags, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) return sysErr("open", path, errno);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
        return sysErr("flock", path, errno);
    }
    // The lock lives with this open descriptor, so the caller must keep it for as long as the lock
    // is needed.
    return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace varnok
