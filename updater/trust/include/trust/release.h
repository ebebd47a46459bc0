// The release manifest: one published state of the game client, its validation, and the test
// whether this updater is too old to install it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace varnok {

// Carried along with a release; never validated or acted upon.
struct LauncherInfo {
    std::string Version;       // "version"
    std::string Path;          // "path"
    int64_t Size = 0;          // "size"
    std::string SHA256;        // "sha256"
    std::string ConfigSHA256;  // "configSha256"
    bool operator==(const LauncherInfo&) const = default;
};

// The chunk index document of a release file (trust/chunk_index.h), as the manifest names it.
struct ChunkRef {
    int64_t Size = 0;    // "size": 1 .. maxChunkIndexBytes
    std::string SHA256;  // "sha256": 64 lower-case hex characters
    bool operator==(const ChunkRef&) const = default;
};

struct ReleaseFile {
    std::string Path;    // "path": a client path accepted by Policy
    int64_t Size = 0;    // "size": 0 .. maxFileSize
    std::string SHA256;  // "sha256": 64 lower-case hex characters
    std::string Policy;  // "policy": "replace" or "seed", as Policy classifies Path
    std::optional<ChunkRef> Chunks;  // "chunks": optional; how to fetch the file in parts
    bool operator==(const ReleaseFile&) const = default;
};

// Whether two entries name the same file content at the same place with the same policy. How the
// file may be fetched (its chunk index) is no part of what is installed.
bool SameFile(const ReleaseFile& a, const ReleaseFile& b);

struct Release {
    int64_t Format = 0;                   // "format": 1 or 2
    int64_t Serial = 0;                   // "serial": > 0, grows with every release
    std::string PublishedUTC;             // "publishedUtc": a date parseDate accepts
    std::vector<ReleaseFile> Files;       // "files": minFiles .. maxFiles entries
    std::string MinPatcher;               // "minPatcher": optional update-rules version
    std::optional<LauncherInfo> Launcher; // "launcher": optional
    bool operator==(const Release&) const = default;
};

inline constexpr size_t minFiles = 4;
inline constexpr size_t maxFiles = 4096;
inline constexpr int64_t maxFileSize = 536870912;       // 512 MiB
inline constexpr int64_t maxReleaseSize = 8589934592;   // 8 GiB in total

// Files every release must contain (exact paths).
inline constexpr std::array<std::string_view, 4> requiredFiles = {"VarnokQX3.exe", "pack/root.pck",
                                                                  "pack/locale.pck", "pack/uiscript.pck"};

// Checks a decoded manifest; every failure has kind integrity. nullptr stands for a document
// that was JSON null (no record).
Status Validate(const Release* release);
inline Status Validate(const Release& release) { return Validate(&release); }

// Whether text is, in full, one of the accepted date forms (RFC 3339 date-time, the same without
// zone, with a blank instead of T, or a date alone) naming a real calendar date and time.
bool parseDate(std::string_view text);

// Two to four dot-separated unsigned decimal numbers (white space around is trimmed); absent
// parts are -1. Nothing when the text is not such a version.
std::optional<std::array<int64_t, 4>> parseVersion(std::string_view text);

// The minPatcher text when this updater's rules are older than the release requires; nothing
// when it may install the release (also when minPatcher is empty or unparsable).
std::optional<std::string> Outdated(const Release& release);

// The JSON document of a release: compact, fields in declared order, "minPatcher", "launcher" and a
// file's "chunks" left out when empty.
std::string encodeRelease(const Release& release);

// Decodes a release document's JSON value (document rules of the trust layer: keys without regard
// to case, a later duplicate wins, unknown keys ignored). Nothing inside the result stands for a
// JSON null document; an error carries the decoder's message.
namespace jsondoc {
struct Value;
}
Result<std::optional<Release>> decodeRelease(const jsondoc::Value& doc);

}  // namespace varnok
