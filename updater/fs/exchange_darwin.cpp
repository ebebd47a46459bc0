#include <cerrno>

#include "fs/exchange.h"

namespace varnok {

// No folder exchange here: the package swap takes its two-rename road.
Status exchangeDirsOS(const std::string& a, const std::string& b) {
    return sysErr("renameat2", a + " " + b, ENOSYS);
}

ExchangeFn exchangeDirs = exchangeDirsOS;

}  // namespace varnok
