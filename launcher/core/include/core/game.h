// The last two steps of the launch sequence: making sure x86-64 code runs (Rosetta 2 on Apple
// silicon), then starting the game through the Wine runtime's script and watching it.
#pragma once

#include <chrono>
#include <string>

#include "core/log.h"
#include "core/settings.h"
#include "core/texts.h"
#include "core/ui.h"
#include "platform.h"

namespace varnok::launcher {

// The waits of both steps and the system tools they run; tests shorten the waits.
struct GameConfig {
    std::chrono::milliseconds rosettaInterval{2000};
    int rosettaTests = 600;
    std::chrono::milliseconds watchInterval{1000};
    std::chrono::milliseconds wineBusyGrace{15000};  // the game gone, other Wine processes still up
    std::chrono::milliseconds windowInterval{1000};
    int windowPolls = 600;
    std::chrono::milliseconds hideDelay{4000};
    std::string arch = "/usr/bin/arch";
};

// The script's child that is the game: its executable path ends with this.
inline constexpr std::string_view kWineGameSuffix = "/lib/wine/x86_64-unix/VarnokQX3";

// The environment the Wine runtime gets: the launcher's own with the runtime's folders, the
// platform name, a fixed PATH and the keyboard's pickup scan code when it needs one.
Environment wineEnvironment(const Settings& settings, const std::optional<std::string>& pickupScanCode);

class GameStart {
public:
    GameStart(Platform& platform, const Settings& settings, const Texts& texts, UI& ui, const Log& log,
              GameConfig config = {});

    // True when x86-64 code runs: not Apple silicon, or the updater's version command runs under
    // `arch -x86_64`.
    bool rosettaWorks() const;
    // True when the game may be started; asks for and waits on the Rosetta installation when it
    // is missing. Background thread.
    bool ensureRosetta();

    // Starts the runtime's script, hides the window once the game shows, reports an abnormal end,
    // and quits the launcher in every case. Background thread.
    void startGame();

private:
    Platform& platform_;
    const Settings& settings_;
    const Texts& texts_;
    UI& ui_;
    const Log& log_;
    GameConfig config_;
};

}  // namespace varnok::launcher
