/*
 * Swaps two directory entries in one atomic step on Linux and fails with ENOSYS elsewhere.
 */
#include "updater/fs/exchange.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#ifdef __linux__
#include <linux/fs.h>
#endif

namespace varnok {

Status exchangeDirsOS(const std::string& a, const std::string& b) {
#if defined(__linux__) && defined(SYS_renameat2) && defined(RENAME_EXCHANGE)
    if (syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return sysErr("renameat2", a + " " + b, errno);
    return {};
#else
    return sysErr("renameat2", a + " " + b, ENOSYS);
#endif
}

// Calls go through this replaceable object, so assigning it changes the behaviour for all its
// users.
ExchangeFn exchangeDirs = exchangeDirsOS;

}  // namespace varnok
