// Process rules of the launcher on top of the process table: which processes run
// from inside an app bundle, and closing the other running copies of the launcher before its
// bundle is replaced.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/texts.h"
#include "process_table.h"
#include "ui_host.h"

namespace varnok::launcher {

// Ids (in the process table's order) of processes whose executable lies inside bundle (links in the
// bundle's path resolved, compared with a trailing "/" so that a sibling "X.app2" is not inside
// "X.app"), leaving out the ids in leaveOut.
std::vector<int> processesInside(const ProcessTable& processes, const std::string& bundle,
                                 const std::set<int>& leaveOut = {});

// How long closeOtherInstances waits for copies to go: after asking them, after forcing them.
struct CloseWaits {
    std::chrono::milliseconds grace{6000};
    std::chrono::milliseconds second{5000};
    std::chrono::milliseconds step{250};
};

// Closes every other running copy of the launcher (bundleID) that runs from bundle: asked to quit
// first, forced after the grace wait, but never forced while it has a child process (taken as the
// game under it). Done when nothing runs from the bundle any more; else an error whose text is the
// catalogue text that says why it cannot be replaced now (err_game_running or mac_other_running).
// Blocks for the waits; any thread but one the main thread is waiting on.
Expected<> closeOtherInstances(UiHost& ui, ProcessTable& processes, const std::string& bundle,
                               const std::string& bundleID, const Texts& texts, const Log& log,
                               const CloseWaits& waits = {});

}  // namespace varnok::launcher
