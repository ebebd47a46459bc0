// The package channel's private folder <state>/xplat and the decisions kept there: which package
// directory was accepted last, and which package version the user went back from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "fs/unique_fd.h"
#include "trust/keys.h"
#include "trust/xplat.h"

namespace varnok {

inline constexpr int64_t kSkipLimit = 64;
inline constexpr std::string_view kLockFile = "swap.lock";

// The last accepted package directory: nothing before the first one, with its raw bytes.
struct AcceptedDirectory {
    std::optional<XplatRelease> release;
    std::string raw;
};

class XplatState {
public:
    XplatState() = default;
    XplatState(std::string root, std::string dir) : root_(std::move(root)), dir_(std::move(dir)) {}

    // The channel folder: the resolved data folder joined with "xplat".
    const std::string& dir() const { return dir_; }
    // The resolved data folder, the confinement root of every write.
    const std::string& root() const { return root_; }
    std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
    std::string storeDir() const { return path("rollback"); }

    // One file of the channel folder: its bytes, nothing when no entry has that name, or an
    // integrity error for an oversized file or an entry that is not a regular file.
    Result<std::optional<std::string>> readSmall(std::string_view name, int64_t limit) const;

    // Replaces one file of the channel folder atomically.
    Status write(std::string_view name, std::string_view bytes) const;

    // The stored accepted.bundle, verified again with the channel key; damage is an integrity error.
    Result<AcceptedDirectory> Accepted(const PublicKey& key) const;

    // Verifies a downloaded directory and makes it the accepted one. The serial only grows: an
    // older serial, or the accepted serial with other bytes, is refused and nothing is written.
    Result<XplatRelease> AcceptNext(std::string_view raw, const PublicKey& key) const;

    // The version in skip-version, or empty; never fails.
    std::string Skipped() const;

    // The channel lock: an exclusive lock on swap.lock, held until the descriptor closes. Whoever
    // changes the package folder or the swap's records holds it, so that no second command takes
    // the first one's folders for leftovers of a crash. Kind busy when another process holds it.
    Result<UniqueFd> lock() const;

private:
    std::string root_;
    std::string dir_;
};

// Opens (and creates) the channel folder below the launcher's data folder.
Result<XplatState> NewXplatState(const std::string& stateDir);

}  // namespace varnok
