// The swap helper: the launcher's executable in helper mode. Waits for the preparing launcher to
// end, exchanges the staged bundle with the installed one, starts the new app and swaps back when
// it never comes up.
#pragma once

#include <chrono>
#include <string>

#include "core/log.h"
#include "core/settings.h"
#include "desktop_facts.h"
#include "fs/ops.h"
#include "process_table.h"

namespace varnok::launcher {

using namespace std::chrono_literals;

// The helper's waits; tests shorten them.
struct HelperTimings {
    std::chrono::milliseconds launcherWait = 60s;   // summed sleeps, for the preparing launcher
    std::chrono::milliseconds launcherStep = 200ms;
    std::chrono::milliseconds bundleWait = 20s;     // summed sleeps, for processes inside the target
    std::chrono::milliseconds bundleStep = 500ms;
    std::chrono::milliseconds window = 180s;        // wall clock, for the new app's confirmation
    std::chrono::milliseconds poll = 500ms;
    std::chrono::milliseconds startGrace = 8s;      // absence after which the new app did not start
};

// Exit statuses of the helper process.
enum HelperStatus : int {
    kHelperSettled = 0,       // settled by the new app, another state reported, or left running
    kHelperNoPlan = 2,        // no readable plan in state "staged"
    kHelperFailedBefore = 3,  // failed before the exchange; installed app unchanged
    kHelperRolledBack = 4,    // new app did not start; previous bundle restored and started
    kHelperNoPrevious = 5,    // new app did not start; nothing to restore
    kHelperSwapBackFailed = 6,
};

// Runs the helper on the plan at planPath; the process exits with the result. Every message goes
// to stderr with a time stamp and to the launcher log with "swap helper: " in front. The swap
// lock arrives as descriptor 3 (kHelperLockFd) and is held until the process ends. Only the plan's
// VARNOK_* variables reach the apps it opens, and only the staged copy the plan's seal names is
// swapped in. The exchange and the swap back go through ops.
int runSwapHelper(DesktopFacts& desktop, const ProcessTable& processes, const Settings& settings, const Log& log,
                  const std::string& planPath, const HelperTimings& timings = {}, Ops& ops = systemOps());

}  // namespace varnok::launcher
