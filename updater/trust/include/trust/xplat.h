// The package directory: newer builds of the whole macOS or Linux package, its validation, the
// known platforms, and the version functions of the package channel.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace varnok {

struct XplatPackage {
    std::string Version;    // "version": three-number version
    std::string Path;       // "path": "xplat/VarnokQX3-<platform>-<version><ext>"
    int64_t Size = 0;       // "size": 1 .. maxPackageSize
    std::string SHA256;     // "sha256": 64 lower-case hex characters
    std::string MinSystem;  // "minSystem": two- or three-number system version
    bool operator==(const XplatPackage&) const = default;
};

struct XplatRelease {
    int64_t Format = 0;                             // "format": 1
    std::string Channel;                            // "channel": exactly xplatName
    int64_t Serial = 0;                             // "serial": > 0
    std::string PublishedUTC;                       // "publishedUtc": a date parseDate accepts
    std::string MinXplat;                           // "minXplat": three-number version
    std::map<std::string, XplatPackage> Platforms;  // "platforms": 1 to 3 known platforms
    bool operator==(const XplatRelease&) const = default;
};

// The one value the directory's "channel" field may hold.
inline constexpr std::string_view xplatName = "varnok-xplat";
inline constexpr int64_t maxPackageSize = 1073741824;  // 1 GiB

struct PlatformInfo {
    std::string_view name;       // "macos", "linux-x86_64", "linux-x86_64-multilib"
    std::string_view os;         // "darwin" or "linux"
    std::string_view extension;  // ".dmg" or ".tar.xz"
};
inline constexpr std::array<PlatformInfo, 3> knownPlatforms = {{
    {"macos", "darwin", ".dmg"},
    {"linux-x86_64", "linux", ".tar.xz"},
    {"linux-x86_64-multilib", "linux", ".tar.xz"},
}};

// The table entry of a platform name, or nullptr for an unknown one.
const PlatformInfo* findPlatform(std::string_view name);

// The feed path of a package: "xplat/VarnokQX3-" + platform + "-" + version + extension.
std::string packagePath(const PlatformInfo& platform, std::string_view version);

// "1.2.3": three numbers (0, or 1 to 4 digits without a leading zero) joined by dots.
bool isTripleVersion(std::string_view v);
// "12.0" or "10.15.7": two or three such numbers.
bool isSystemVersion(std::string_view v);

// Checks a decoded package directory; every failure has kind integrity. nullptr stands for a
// document that was JSON null.
Status ValidateXplat(const XplatRelease* release);
inline Status ValidateXplat(const XplatRelease& release) { return ValidateXplat(&release); }

// The part before the first "-" ("0.2.7-xplat" -> "0.2.7").
std::string CoreVersion(std::string_view version);

// -1, 0 or 1 comparing up to four dot-separated numbers (absent parts are 0, leading zeros
// allowed); nothing when the two are not comparable.
std::optional<int> cmpVersion(std::string_view a, std::string_view b);

// The JSON document of a package directory: compact, fields in declared order, platforms by name.
std::string encodeXplat(const XplatRelease& release);
// One package entry as a record, fields in declared order.
std::string encodePackage(const XplatPackage& package);

// Decodes a package directory's JSON value (document rules of the trust layer, unknown keys
// refused). Nothing inside the result stands for a JSON null document.
namespace jsondoc {
struct Value;
}
Result<std::optional<XplatRelease>> decodeXplat(const jsondoc::Value& doc);

}  // namespace varnok
