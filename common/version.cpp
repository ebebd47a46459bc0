/*
 * Builds the version text from build-time constants; a non-empty test modulus adds a warning that
 * sets such a build apart.
 */
#include "common/version.h"

#include "build_config.h"

namespace varnok {

const std::string_view programVersion = VARNOK_PROGRAM_VERSION;

std::string_view testModulus() { return VARNOK_TEST_MODULUS; }

std::string versionLine() {
    std::string s = "varnok-update " + std::string(programVersion) + " compat=" + std::string(compatVersion);
    if (!testModulus().empty()) s += " TEST-KEY BUILD (xplat channel only; never ship)";
    return s + "\n";
}

}  // namespace varnok
