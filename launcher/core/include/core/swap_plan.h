// The swap plan: the one file through which the preparing app, the swap helper and the new app
// hand a bundle swap to each other, and the staging folder beside it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "platform.h"

namespace varnok::launcher {

// A failure the swap reports by itself; its description is the text. System errors are carried
// as their own description.
struct SwapError {
    std::string text;
};
using SwapResult = std::expected<void, SwapError>;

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
    std::string state;     // staged, swapped, confirmed, rolled-back, failed
    std::string note;
    std::string utc;       // time of the last write, "2025-03-01T12:00:00Z"
    std::map<std::string, std::string> env;  // the new app's environment
};

// The plan in the file; none when it is missing, unreadable or any of its thirteen keys is
// missing or of another type.
std::optional<SwapPlan> readPlan(const std::string& file);

// Writes the plan with utc set to now: folder made 0700, file replaced atomically, mode 0600.
// Best effort; reports nothing.
void writePlan(const SwapPlan& plan, const std::string& file);

// The staging folder for a target: xplatDir/mac-swap when xplatDir (made 0700 first) and the
// target's parent are on one device, else <target's parent>/.VarnokQX3-swap.
std::string stagingDir(const Platform& platform, const std::string& xplatDir, const std::string& target);

// Removes the plan's stageDir with everything in it, but only when it is the folder stagingDir
// chooses for the plan's target. Errors are ignored.
void removeStage(const Platform& platform, const std::string& xplatDir, const SwapPlan& plan);

}  // namespace varnok::launcher
