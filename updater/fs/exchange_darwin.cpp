#include <cerrno>

#include "fs/rename.h"

namespace varnok {

// No folder exchange here: the package swap takes its two-rename road.
Status exchangeDirs(const std::string& a, const std::string& b) {
    return sysErr("renameat2", a + " " + b, ENOSYS);
}

}  // namespace varnok
