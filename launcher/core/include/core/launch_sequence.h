// The launcher's script from start to quit: texts, window and start line on the main thread, then
// `flow` on one background thread calling the steps in order.
#pragma once

#include <atomic>
#include <optional>
#include <thread>

#include "core/game.h"
#include "core/linux_game.h"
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
        // The launcher to start in this process's place (a new Linux package now stands in its
        // folder), with the environment it gets.
        std::optional<std::string> restart;
        Environment restartEnv;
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
    // The launch from a Linux package folder: its swap settled, its own update through the
    // package channel, Wine before any download, the client, the game, and the package confirmed
    // or taken back.
    void linuxFlow();
    // `--rollback`: the kept package back, said in a dialog.
    void rollbackOnly();
    // The game's steps (core/game.h).
    bool ensureRosetta();
    void startGame();

    // Waits and tools of the game's steps; tests shorten the waits.
    GameConfig gameConfig;
    LinuxGameConfig linuxGameConfig;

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
    bool restart_ = false;
    // Offers the package this one replaced when a fresh package failed to bring the game up.
    void offerRollback(const std::string& from, const std::string& to);
    bool feedRefused();
    bool startFailsForTest_ = false;
    std::thread worker_;  // runs flow()
    std::atomic<bool> flowDone_{false};
};

}  // namespace varnok::launcher
