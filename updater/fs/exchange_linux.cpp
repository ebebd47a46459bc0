/*
 * Swaps two existing directory entries in one atomic kernel step, so neither name is missing in
 * between.
 */
#include "fs/rename.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <linux/fs.h>

namespace varnok {

Status exchangeDirs(const std::string& a, const std::string& b) {
    if (syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return sysErr("renameat2", a + " " + b, errno);
    return {};
}

}  // namespace varnok
