// The launcher's script from start to quit: texts, window and start line on the main thread, then
// `flow` on one background thread calling the steps in order.
#pragma once

#include <atomic>
#include <thread>

#include "core/game.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/texts.h"
#include "core/ui.h"
#include "platform.h"

namespace varnok::launcher {

class LaunchSequence {
public:
    LaunchSequence(Platform& platform, Settings settings);

    // Application mode: runs until the application terminates; the process status (0, or 1 when
    // the window could not be shown). Ends the process itself when the loop ends while flow()
    // still runs.
    int run();

    // The steps, in the order the sequence calls them.
    void applicationDidFinishLaunching();
    void flow();

    // Settles a swap left by an earlier start (core/swap_settle.h); may end the process.
    void settleSwap();
    // The launcher's own install and update (core/self_update.h).
    bool selfInstallCheck();
    bool xplatCheck();
    // The game's steps (core/game.h).
    bool ensureRosetta();
    void startGame();

    // Waits and tools of the game's steps; tests shorten the waits.
    GameConfig gameConfig;

    Settings& settings() { return settings_; }
    UI& ui() { return ui_; }
    const Log& log() const { return log_; }
    const Texts& texts() const { return texts_; }

private:
    Platform& platform_;
    Settings settings_;
    Log log_;
    Texts texts_;
    UI ui_;
    bool windowFailed_ = false;
    std::thread worker_;  // runs flow()
    std::atomic<bool> flowDone_{false};
};

}  // namespace varnok::launcher
