/*
 * Reports free bytes from statfs, widening both factors first so the product is computed in 64
 * bits.
 */
#include "updater/fs/freespace.h"

#include <sys/statfs.h>

#include <cerrno>

namespace varnok {

Result<uint64_t> freeSpace(const std::string& path) {
    struct statfs s;
    if (statfs(path.c_str(), &s) != 0) return sysErr("statfs", path, errno);
    return uint64_t(s.f_bavail) * uint64_t(s.f_bsize);
}

}  // namespace varnok
