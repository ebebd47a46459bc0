#include <cerrno>

#include "fs/dir_handle.h"

namespace varnok {

// No folder exchange here: the package swap takes its two-rename road.
Status DirHandle::exchangeWith(const std::string& name, const DirHandle& other, const std::string& otherName) const {
    return sysErr("renameat2", child(name) + " " + other.child(otherName), ENOSYS);
}

}  // namespace varnok
