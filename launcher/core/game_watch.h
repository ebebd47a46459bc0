// What both game starts (macOS through the runtime's script, Linux through Wine itself) use to
// watch for the game: a stop request their watcher sleeps on, and the poll for the client in the
// process table.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "process_table.h"

namespace varnok::launcher {

// A stop request a watcher sleeps on, so a game start never waits out its delays.
class StopSignal {
public:
    // True when stopped before the time was up.
    bool sleep(std::chrono::milliseconds d);
    void stop();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

// Whether a game client runs, by the rule the updater applies.
bool clientShows(const ProcessTable& processes);

// Polls every interval, at most polls times, until a game client shows and ready() holds (when
// given). False when stopped, when running() no longer holds before a poll, or when the polls are
// used up.
bool awaitClient(const ProcessTable& processes, StopSignal& stop, std::chrono::milliseconds interval, int polls,
                 const std::function<bool()>& running, const std::function<bool()>& ready = {});

}  // namespace varnok::launcher
