// The package channel's commands (every command word beginning with "xplat-").
#pragma once

#include "command.h"
#include "common/error.h"
#include "context.h"

namespace varnok {

// What the common start does before a package-channel command runs.
struct XplatStart {
    // Checks the platform, opens the channel state and, on Linux, repairs an interrupted swap.
    bool state = true;
    // A failed repair ends the command; otherwise it is a warning on the error output.
    bool recoveryFatal = false;
    // Creates the HTTPS feed.
    bool feed = true;
    // Holds the channel lock to the command's end (the swap commands); a second one fails at
    // once with kind busy. Without it the lock is taken only for the repair.
    bool holdsLock = false;
};

// The common start; its error ends the command.
Status openXplat(XplatContext& ctx, const XplatStart& start);

Outcome xplatCheck(XplatContext& ctx);
Outcome xplatFetch(XplatContext& ctx);
Outcome xplatVerify(XplatContext& ctx);
Outcome xplatRecover(XplatContext& ctx);

}  // namespace varnok
