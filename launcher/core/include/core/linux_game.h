// The game start on Linux: the Wine prefix set up on first start, then the client run under Wine
// and watched until it ends.
#pragma once

#include <chrono>
#include <functional>

#include "core/log.h"
#include "core/settings.h"
#include "core/texts.h"
#include "core/ui.h"
#include "core/wine.h"
#include "platform.h"

namespace varnok::launcher {

enum class GameEnd { normal, abnormal, notStarted };

// The waits; tests shorten them.
struct LinuxGameConfig {
    std::chrono::milliseconds watchInterval{1000};  // how often the process table is looked at
    int watchPolls = 600;                            // then the window stays as it is
    std::chrono::milliseconds hideDelay{4000};       // the client shown, its window on the way
};

// Marks a prefix whose set-up went through; without it the next start sets it up (again).
inline constexpr const char* kPrefixMarker = ".varnok-prefix";

class LinuxGameStart {
public:
    LinuxGameStart(Platform& platform, const Settings& settings, const Texts& texts, UI& ui, const Log& log,
                   WineRuntime wine, LinuxGameConfig config = {});

    // Background thread. Sets up the prefix (dataDir/prefix) on first start, without any window
    // of Wine's own; then starts clientDir/VarnokQX3.exe under Wine in the client folder, its
    // output into logs/wine-launch.log (the set-up's into logs/wine-setup.log); calls started()
    // (on the watcher thread) once the client shows in the process table and hides the window
    // hideDelay later; an abnormal end (any status but 0) shows the window again and asks with
    // err_game_exit naming the log. Never quits the UI.
    GameEnd run(const std::function<void()>& started);

private:
    bool setUpPrefix(const std::string& prefix);

    Platform& platform_;
    const Settings& settings_;
    const Texts& texts_;
    UI& ui_;
    const Log& log_;
    WineRuntime wine_;
    LinuxGameConfig config_;
};

}  // namespace varnok::launcher
