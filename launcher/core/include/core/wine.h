// The Wine a Linux game start runs, and what a Windows program asks of it.
#pragma once

#include <optional>
#include <string>

#include "core/settings.h"

namespace varnok::launcher {

struct WineRuntime {
    std::string loader;   // the wine command to run (absolute path)
    bool runs32 = false;  // whether it can run 32-bit Windows programs
    std::string server;   // the wineserver beside the loader; empty when there is none
};

// The package's own Wine (<packageDir>/wine/bin/wine, when executable), else `wine` found on the
// PATH of env (absolute entries only); none when there is neither.
std::optional<WineRuntime> findWine(const std::string& packageDir, const Environment& env);

// What a Windows program needs, read from its PE header only (a bounded read of an untrusted
// file: anything but a regular file, or a header that does not hold together, is unknown).
enum class PeKind { x86, x64, unknown };
PeKind peKind(const std::string& exe);

}  // namespace varnok::launcher
