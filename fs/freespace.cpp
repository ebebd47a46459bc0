/*
 * Measures the space left on a path's file system and refuses work that would not fit.
 */
#include "fs/freespace.h"

#include <sys/statfs.h>

#include <cerrno>

namespace varnok {

Result<uint64_t> freeSpace(const std::string& path) {
    struct statfs s;
    if (statfs(path.c_str(), &s) != 0) return sysErr("statfs", path, errno);
    // Widened before multiplying: 2000000 blocks of 4096 bytes make 8192000000, too much for 32
    // bits.
    return uint64_t(s.f_bavail) * uint64_t(s.f_bsize);
}

Status needFree(const std::string& path, uint64_t bytes) {
    auto free = freeSpace(path);
    if (!free) return {};  // unmeasurable: let the write itself fail if it must
    if (*free < bytes) {
        // Whole megabytes, rounded down: 1500000 bytes show as 1.
        return errf(Kind::disk, "Nicht genug freier Speicherplatz (" + std::to_string(bytes / 1048576) + " MB nötig).");
    }
    return {};
}

}  // namespace varnok
