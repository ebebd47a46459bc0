/*
 * Creates a folder after its missing parents, recursing on the path's text until an ancestor
 * exists.
 */
#include "fs/makedirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "fs/saferoot.h"

namespace varnok {

Status makeDirs(const std::string& path, mode_t mode) {
    const std::string clean = cleanPath(path);
    struct stat st;
    if (stat(clean.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return sysErr("mkdir", clean, ENOTDIR);
    }
    const size_t slash = clean.rfind('/');
    // "/a" has its slash at 0 and "a" has none, so neither recurses further.
    if (slash != std::string::npos && slash > 0) {
        if (auto up = makeDirs(clean.substr(0, slash), mode); !up) return up;
    }
    if (mkdir(clean.c_str(), mode) != 0) {
        const int e = errno;
        if (e == EEXIST && stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return sysErr("mkdir", clean, e);
    }
    return {};
}

}  // namespace varnok
