// Package download into a folder: verified against the signed size and SHA-256 before it gets its
// final name, reused when already present and verified. Leftovers are only ever removed in the
// program's own folders, only files of this user, only names the program itself produces.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "fs/unique_fd.h"

namespace varnok {

class XplatState;
class Feed;
struct XplatRelease;

struct DownloadDir {
    std::string path;
    bool own = false;  // a folder the program manages itself; only there leftovers are removed
};

// xplat-fetch's folder: <state>/xplat/download (own) unless --out names another one.
DownloadDir DownloadDirFor(const XplatState& state, std::string_view out, std::string_view stateFlag);

// xplat-apply's folder: ".varnok-xplat-download" in the package folder's parent (own).
DownloadDir applyDownloadDir(std::string_view pkgDir);

// Leftovers may be removed: own, and a real folder (no link) of this user.
bool ownDownloadDir(std::string_view folder, bool own);

// Deletes a regular file of this user (never a link); whether it was deleted.
bool removeOwnFile(const std::string& path);

// A package file opened once and checked against the signed size and digest through that very
// descriptor. Reading the descriptor from the start gives the signed bytes, whatever happens to
// the name afterwards: a reader that must see the verified package (tar) is handed the
// descriptor, never the name.
class VerifiedPackage {
public:
    // Opens path (a regular file, not a link) and checks it; a mismatch is kind integrity.
    static Result<VerifiedPackage> open(const std::string& path, int64_t size, std::string_view sha256);


    const std::string& path() const { return path_; }  // for messages and clean-up only
    // The descriptor, positioned at the first byte.
    Result<int> fromStart() const;

private:
    VerifiedPackage(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::string path_;
};

// Package file names of a folder.
bool isPackageFileName(std::string_view name);  // ^VarnokQX3-[a-z0-9_-]+-[0-9.]+\.(dmg|tar\.xz)$
Result<std::string> partialName(std::string_view fileName);  // ".<name>.<16 hex>.part"

// Removes interrupted downloads at least an hour old (own folders only); removed paths in name order.
std::vector<std::string> PruneStaleParts(const std::string& folder, bool own, std::time_t now);

// After a fetch: removes this platform's packages older than the one just fetched, except the
// installed version's (own folders only); removed paths in name order.
std::vector<std::string> PruneOldPackages(const std::string& folder, bool own, std::string_view platform,
                                          std::string_view fetchedName, std::string_view updaterVersion);

using ByteProgressFn = std::function<void(int64_t done, int64_t total)>;
using NoteFn = std::function<void(std::string_view line)>;

// Downloads (or reuses) the platform's package of rel into dir; returns the verified file's path.
// note receives the cleanup lines for the error output.
Result<std::string> FetchPackageTo(Feed& feed, const XplatRelease& rel, std::string_view platform,
                                   const std::string& dir, bool own, const ByteProgressFn& progress,
                                   const NoteFn& note);

}  // namespace varnok
