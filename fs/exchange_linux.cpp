/*
 * Swaps two entries, which may lie in different folders, in one atomic step, so that neither name
 * is ever missing; where the kernel or file system cannot do this, the caller gets an error.
 */
#include "fs/dir_handle.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <linux/fs.h>

namespace varnok {

Status DirHandle::exchangeWith(const std::string& name, const DirHandle& other, const std::string& otherName) const {
    const std::string shown = child(name) + " " + other.child(otherName);
    if (auto r = plainName("renameat2", shown, name); !r) return r;
    if (auto r = plainName("renameat2", shown, otherName); !r) return r;
    // Both names must already exist.
    if (syscall(SYS_renameat2, fd_.get(), name.c_str(), other.fd_.get(), otherName.c_str(), RENAME_EXCHANGE) != 0)
        return sysErr("renameat2", shown, errno);
    return {};
}

}  // namespace varnok
