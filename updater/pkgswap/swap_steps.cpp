/*
 * Supplies the real folder rename as renameDir's default, while swapProbeHook starts empty, so
 * swapProbe calls nothing until one is set.
 */
#include "swap_steps.h"

#include <cerrno>
#include <cstdio>

#include "pkgswap/names.h"

namespace varnok {

Status renameDirOS(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return plainErr(pkgswap::renameErrText(from, to, errno));
    return {};
}

RenameFn renameDir = renameDirOS;
ProbeFn swapProbeHook;

}  // namespace varnok
