/*
 * Renames a folder entry and turns a failure into an error naming both paths.
 */
#include "fs/rename.h"

#include <cerrno>
#include <cstdio>

namespace varnok {

Status renameDir(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return sysErr("rename", from + " " + to, errno);
    return {};
}

}  // namespace varnok
