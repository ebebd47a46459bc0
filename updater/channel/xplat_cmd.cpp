/*
 * Reports the command named in args[0] as an error and returns 2; args must not be empty.
 */
#include "updater/channel/xplat_cmd.h"

#include "updater/report/output.h"

namespace varnok {

int xplatMain(std::span<const std::string> args) {
    writeOut(2, "varnok-update: other: " + args[0] + ": package channel not built yet\n");
    return 2;
}

}  // namespace varnok
