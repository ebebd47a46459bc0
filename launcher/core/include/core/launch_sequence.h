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

    // How the process ends once run() returns: its status (0; 1 when the window could not be
    // shown; 70 for a start that a test asks to fail before confirming), and whether main must end
    // it at once (_exit) instead of returning: a step still runs on the worker and may wait on a
    // child or an answer nobody will give, or the failing start must skip every orderly end.
    struct Ending {
        int status = 0;
        bool atOnce = false;
    };
    // Application mode: runs until the application terminates.
    Ending run();

    // The steps, in the order the sequence calls them.
    void applicationDidFinishLaunching();
    void flow();

    // Settles a swap left by an earlier start (core/swap_settle.h); false when a test asks this
    // start to fail before confirming (the launch must end at once, the plan left as it is).
    bool settleSwap();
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
    bool startFailsForTest_ = false;
    std::thread worker_;  // runs flow()
    std::atomic<bool> flowDone_{false};
};

}  // namespace varnok::launcher
