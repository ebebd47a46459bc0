// What the accepted package directory means for this installation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/protocol.h"

namespace varnok {

struct XplatRelease;

inline constexpr std::string_view kNoPackageNote = "no package for this platform";

// The answer xplat-check prints and the macOS launcher reads. Printed in field order; the fields
// marked "omitted when empty" are left out when empty, zero or false.
struct XplatInfo {
    std::string Type = protocol::record::xplat;
    bool Available = false;
    std::string Platform;
    std::string Current;
    int64_t Serial = 0;        // omitted when empty
    std::string MinXplat;      // omitted when empty
    std::string Offered;       // omitted when empty
    bool Update = false;
    bool Required = false;
    bool Skipped = false;      // omitted when empty
    std::string System;        // omitted when empty
    std::string MinSystem;     // omitted when empty
    bool SystemOK = true;
    std::string URL;           // omitted when empty
    int64_t Size = 0;          // omitted when empty
    std::string SHA256;        // omitted when empty
    std::string Note;          // omitted when empty
    bool operator==(const XplatInfo&) const = default;
};

// Pure: reads no file. release may be null (the server offers no directory).
XplatInfo Evaluate(const XplatRelease* release, std::string_view platform, std::string_view currentVersion,
                   std::string_view systemVersion, std::string_view skippedVersion, std::string_view feedBase);

// The record as one compact JSON object (no line feed).
std::string xplatInfoJson(const XplatInfo& info);

}  // namespace varnok
