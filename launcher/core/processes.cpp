/*
 * Clears an app bundle of other running processes. Copies of the app are first asked to quit, then
 * forced if they have no child process, with a bounded wait after each round. A last scan by
 * executable path catches whatever else still runs from the bundle. Work on running applications
 * goes through the main thread, while the waits stay on the calling one; a failure carries a text
 * for the player.
 */
#include "core/processes.h"

#include <unistd.h>

#include <thread>

#include "core/settings.h"
#include "core/ui.h"

namespace varnok::launcher {

namespace {

// Waits until none of pids runs or limit has passed, in steps; counted, not clocked, so a slow
// scan never shortens the wait.
void waitForEnd(const ProcessTable& processes, const std::vector<int>& pids, const CloseWaits& waits,
                std::chrono::milliseconds limit) {
    // The processes are looked at before the limit is, so there is one more look than there are
    // sleeps: a limit of 1000 ms in steps of 250 sleeps four times and looks five times. The step
    // must be above zero, or the limit is never reached.
    std::chrono::milliseconds waited{0};
    while (true) {
        bool running = false;
        for (int pid : pids) running = running || processes.isAlive(pid);
        if (!running || waited >= limit) return;
        std::this_thread::sleep_for(waits.step);
        waited += waits.step;
    }
}

}  // namespace

std::vector<int> processesInside(const ProcessTable& processes, const std::string& bundle,
                                 const std::set<int>& leaveOut) {
    // The closing slash keeps a neighbour out: "/Apps/A.app/" is no prefix of "/Apps/A.app2/run".
    const std::string prefix = resolvedPath(bundle) + "/";
    std::vector<int> out;
    for (int pid : processes.allPids()) {
        if (pid < 1 || leaveOut.contains(pid)) continue;
        const auto path = processes.pidPath(pid);
        // A process whose path cannot be read is left out of the result.
        if (path && path->starts_with(prefix)) out.push_back(pid);
    }
    return out;
}

Expected<> closeOtherInstances(UiHost& ui, ProcessTable& processes, const std::string& bundle,
                               const std::string& bundleID, const Texts& texts, const Log& log,
                               const CloseWaits& waits) {
    const int self = int(::getpid());
    const std::string target = resolvedPath(bundle);

    std::vector<int> copies;
    runOnMain(ui, [&] {
        for (const auto& app : processes.runningApplications(bundleID)) {
            // Copies of the same app at another place are left alone; only those running from the
            // target bundle are in the way.
            if (app.pid == self || !app.bundlePath || resolvedPath(*app.bundlePath) != target) continue;
            copies.push_back(app.pid);
        }
    });

    if (!copies.empty()) {
        for (int pid : copies) {
            log("closing running copy pid " + std::to_string(pid) + " of " + target);
            runOnMain(ui, [&] { processes.terminateApp(pid); });
        }
        // One wait for all copies together, not one for each.
        waitForEnd(processes, copies, waits, waits.grace);

        for (int pid : copies) {
            if (!processes.isAlive(pid)) continue;
            // A child is taken as the game running under that copy: never forced.
            if (!processes.childPids(pid).empty()) return failure(texts.T("err_game_running"));
            log("forcing running copy pid " + std::to_string(pid) + " (no child process)");
            runOnMain(ui, [&] { processes.forceTerminateApp(pid); });
        }
        waitForEnd(processes, copies, waits, waits.second);
        for (int pid : copies) {
            if (processes.isAlive(pid)) return failure(texts.T("mac_other_running"));
        }
    }
    // Runs even when no copy was found, since a game or helper may go on after its launcher has
    // closed. This process is left out, as it may itself run from the bundle.
    if (!processesInside(processes, bundle, {self}).empty()) return failure(texts.T("err_game_running"));
    return {};
}

}  // namespace varnok::launcher
