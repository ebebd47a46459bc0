/*
 * Lets a watcher thread poll the process table for a game client and be woken early by a stop
 * request.
 */
#include "game_watch.h"

#include "common/game_client.h"

namespace varnok::launcher {

bool StopSignal::sleep(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    // The condition is tested before waiting, so a stop made earlier returns true at once and a
    // spurious wake-up does not end the sleep.
    return cv_.wait_for(l, d, [this] { return stopped_; });
}

void StopSignal::stop() {
    {
        std::lock_guard<std::mutex> l(mu_);
        stopped_ = true;
    }
    cv_.notify_all();
}

bool clientShows(const ProcessTable& processes) {
    for (int pid : processes.allPids()) {
        if (auto line = processes.commandLine(pid); line && isClientCommandLine(*line)) return true;
    }
    return false;
}

bool awaitClient(const ProcessTable& processes, StopSignal& stop, std::chrono::milliseconds interval, int polls,
                 const std::function<bool()>& running, const std::function<bool()>& ready) {
    for (int poll = 0; poll < polls; ++poll) {
        // Sleeping comes first, so even a client already running is reported only after one
        // interval.
        if (stop.sleep(interval) || !running()) return false;
        if (clientShows(processes) && (!ready || ready())) return true;
    }
    return false;
}

}  // namespace varnok::launcher
