// Kept copies of the previous Linux package: where they live (beside the package, in the
// channel's private store, or hidden beside the package), how they are found and moved, the one
// guarded routine that deletes a package folder, and the cleanup run by a newly started package.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "xplat/state.h"
#include "fs/ops.h"
#include "pkgswap/journal.h"

namespace varnok {

// Entries a package folder may hold and still be deleted: everything a package ships (the
// launcher and its desktop entry included), nothing a player could have put there.
inline constexpr std::array<std::string_view, 9> kPackageEntries{
    "LICENSES", "VarnokQX3", "VarnokQX3.desktop", "VarnokQX3.sh", "README.txt", "varnok-runtime.txt",
    "varnok-update", "share", "wine"};

// The copy name without a leading dot, when entry is an own copy name (old or rolled back,
// hidden or not) of the package folder called pkgName.
std::optional<std::string> ownBackupName(std::string_view entry, std::string_view pkgName);

// Home (beside the package), store (<state>/xplat/rollback), hidden (beside the package, with a
// leading dot), in that order.
std::vector<std::string> backupPlaces(const XplatState& st, const SwapRecord& rec);

// The kept copy the record names: the record's Old or one of the places, the first that is a
// real package folder.
std::optional<std::string> resolveBackup(const XplatState& st, const SwapRecord& rec);

// Moves the copy named by the last-swap record into the store, else to the hidden place, and
// returns where it lies afterwards (the given path when it could not move).
std::string storeBackup(Ops& ops, const XplatState& st, const std::string& pkg, const std::string& copy);

// Deletes every copy in the store except keepName; returns the deleted paths.
std::vector<std::string> pruneStore(Ops& ops, const XplatState& st, const std::string& keepName);

// Moves the record's copy back beside the package folder and records its new place.
Status bringBackupHome(Ops& ops, const XplatState& st, const SwapRecord& rec);

// Deletes a version set aside by a rollback (through the store when it can move there).
Status discardFolder(Ops& ops, const XplatState& st, const std::string& path);

// Deletes a package folder only when it is ours, complete, holds nothing foreign, does not hold
// the data folder (when given) and is still the same folder right before the deletion.
Status removePackageCopy(Ops& ops, const std::string& path, const std::string& dataDir);

struct ConfirmItem {
    std::string Path;
    std::string Reason;
    bool operator==(const ConfirmItem&) const = default;
};

struct ConfirmResult {
    std::vector<ConfirmItem> removed;
    std::vector<ConfirmItem> kept;
};

// Cleanup by a newly started package: deletes the copy of the version it replaced (when the
// running version is the one the last swap installed) and stray copies. Never fails; problems
// are the reasons of the kept items.
ConfirmResult ConfirmStart(Ops& ops, const XplatState& st, const std::string& pkg, std::string_view version,
                           const std::string& dataDir);

}  // namespace varnok
