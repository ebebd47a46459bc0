// The swap plan: the one file through which the preparing app, the swap helper and the new app
// hand a bundle swap to each other, and the staging folder beside it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "desktop_facts.h"

namespace varnok::launcher {

// What the preparing launcher verified: the staged bundle folder (device and inode) and a digest
// of everything in it (bundleDigest). The helper swaps in only that folder with that content.
struct StagedSeal {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string digest;
    bool operator==(const StagedSeal&) const = default;
};

// Where a swap stands. other is a state this launcher does not know (one of another version's);
// such a plan is left to the app it belongs to.
enum class PlanState { staged, swapped, confirmed, rolledBack, failed, other };

// The stored text of a state: "staged", "swapped", "confirmed", "rolled-back", "failed"; empty for
// other.
std::string_view planStateText(PlanState state);
// other for a text that names none of the states.
PlanState planStateOf(std::string_view text);

struct SwapPlan {
    std::string op;        // "update" or "install"
    std::string from;      // version replaced; may be empty
    std::string to;        // version installed
    std::string source;    // the bundle to install
    std::string target;    // where it is installed
    std::string staged;    // stageDir/VarnokQX3.app; after the exchange the previous bundle
    std::string stageDir;
    std::int32_t pid = 0;     // the app that prepared the swap
    std::int32_t helper = 0;  // the swap helper; 0 until it has started
    PlanState state = PlanState::staged;
    std::string otherState;  // the stored text when state is other, kept as read
    std::string note;
    std::string utc;       // time of the last write, "2025-03-01T12:00:00Z"
    std::map<std::string, std::string> env;  // the new app's environment
    std::optional<StagedSeal> seal;  // none in a plan of a launcher that did not record it

    // The state as stored.
    std::string stateText() const;
};

// The plan in the file; none when it is missing, unreadable, not a regular file (a link, a FIFO)
// or any of its thirteen keys is missing or of another type. The seal's keys (stagedDevice,
// stagedInode, stagedDigest) are optional as a group; one of another type makes the plan unreadable.
std::optional<SwapPlan> readPlan(const std::string& file);

// Writes the plan with utc set to now: folder made 0700, file replaced atomically, mode 0600.
// Best effort; reports nothing.
void writePlan(const SwapPlan& plan, const std::string& file);

// The staging folder for a target: xplatDir/mac-swap when xplatDir (made 0700 first) and the
// target's parent are on one device, else <target's parent>/.VarnokQX3-swap.
std::string stagingDir(const DesktopFacts& desktop, const std::string& xplatDir, const std::string& target);

// Removes the plan's stageDir with everything in it, but only when it is the folder stagingDir
// chooses for the plan's target. Errors are ignored.
void removeStage(const DesktopFacts& desktop, const std::string& xplatDir, const SwapPlan& plan);

// The lock on xplatDir/mac-swap.lock. Whoever holds it owns the swap under way: the preparing
// launcher from before it stages until the helper has started, and the helper (which inherits it)
// until it ends. Nobody else removes or settles an unfinished swap meanwhile.
class SwapLock {
public:
    // Taken without waiting: none when another process holds it; an error when the file cannot
    // be opened as a regular file.
    static Expected<std::optional<SwapLock>> tryTake(const std::string& xplatDir);

    SwapLock(SwapLock&&) noexcept;
    SwapLock& operator=(SwapLock&&) noexcept;
    SwapLock(const SwapLock&) = delete;
    SwapLock& operator=(const SwapLock&) = delete;
    ~SwapLock();

    int fd() const { return fd_; }

private:
    explicit SwapLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The lock file's name in xplatDir.
inline constexpr const char* kSwapLockName = "mac-swap.lock";

}  // namespace varnok::launcher
