// Checks on app bundles and versions for the self-update: what a candidate bundle must be before
// it may replace the installed launcher, and the launcher's own version order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "core/swap_plan.h"
#include "desktop_facts.h"
#include "fs/dir_handle.h"

namespace varnok::launcher {

struct BundleInfo {
    std::string identifier;  // CFBundleIdentifier, empty when missing or not text
    std::string version;     // CFBundleShortVersionString, likewise
};

// Contents/Info.plist of the bundle (XML or binary); none when it cannot be read or is not a
// dictionary.
std::optional<BundleInfo> bundleInfo(const std::string& bundle);

// Lower-case hexadecimal SHA-256 of the file, read in 1 MiB pieces; none when it cannot be opened.
std::optional<std::string> sha256File(const std::string& path);

// "1.2.3-beta" -> {1, 2, 3}: the part before the first "-", split at ".", empty pieces dropped,
// each piece a signed decimal number or 0.
std::vector<std::int64_t> versionParts(std::string_view version);

// 1 when a is newer than b, -1 when older, 0 when equal (missing positions count as 0).
int cmpVersion(std::string_view a, std::string_view b);

// A real folder (not a link) with the launcher's identifier, exactly this version and a code
// signature that `codesign --verify --deep --strict` accepts.
Expected<> verifyBundle(const DesktopFacts& desktop, const std::string& bundle, const std::string& expectedVersion,
                        const std::string& bundleID);

// SHA-256 over every entry below the open bundle folder, in byte order of their paths: path, type,
// permission bits, and a file's SHA-256 or a link's target. Everything is reached through
// descriptors opened beneath the folder, never through a link; anything but files, folders and
// links fails.
Result<std::string> bundleDigest(const DirHandle& bundle);

// The seal of the open bundle folder: its device and inode and its bundleDigest.
Result<StagedSeal> sealOf(const DirHandle& bundle);

}  // namespace varnok::launcher
