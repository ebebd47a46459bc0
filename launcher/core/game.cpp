/*
 * Starts the game through a shell script and stays until the script ends or the game has been gone
 * for a grace period. startGame blocks its calling thread with the process watch while a second
 * thread waits for the client to show and then hides the launcher. That thread uses startGame's
 * locals, so every exit after its start must go through endWatcher. startGame does not check for
 * Rosetta; ensureRosetta is a separate step for the caller.
 */
#include "core/game.h"

#include <filesystem>
#include <thread>

#include "core/tools.h"
#include "fs/makedirs.h"
#include "fs/paths.h"
#include "game_watch.h"

namespace varnok::launcher {

namespace {

using Clock = std::chrono::steady_clock;

bool exists(const std::string& path) {
    // With the error code a failed lookup counts as absent instead of throwing.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace

Environment wineEnvironment(const Settings& settings, const std::optional<std::string>& pickupScanCode) {
    Environment env = settings.env;
    env["VARNOK_DATA_DIR"] = settings.dataDir;
    env["VARNOK_WINE_DIR"] = join(settings.res, "wine");
    env["VARNOK_RES_DIR"] = join(settings.res, "share");
    env["VARNOK_PLATFORM"] = "mac";
    // Only the keyboard check decides; a value the launcher inherited must not reach the game.
    env.erase("VARNOK_MAC_PICKUP_SCANCODE");
    if (pickupScanCode) env["VARNOK_MAC_PICKUP_SCANCODE"] = *pickupScanCode;
    // Replaces any PATH from settings.env, so programs the script calls by bare name come from the
    // system folders.
    env["PATH"] = "/usr/bin:/bin:/usr/sbin:/sbin";
    return env;
}

GameStart::GameStart(Platform& platform, const Settings& settings, const Texts& texts, UI& ui, const Log& log,
                     GameConfig config)
    : platform_(platform), settings_(settings), texts_(texts), ui_(ui), log_(log), config_(std::move(config)) {}

bool GameStart::rosettaWorks() const {
    if (!platform_.isAppleSilicon()) return true;
    // Tests translation by using it: the updater is run as x86_64, and only exit status 0 counts
    // as working.
    return runCapture(config_.arch, {"-x86_64", settings_.updater, "version"}).status == 0;
}

bool GameStart::ensureRosetta() {
    if (rosettaWorks()) return true;
    log_("rosetta missing");
    const int answer = ui_.ask(texts_.T("rosetta_needed"), {texts_.T("btn_install"), texts_.T("btn_quit")},
                               AlertStyle::informational);
    // Answers are button positions: 0 is install, and anything else declines.
    if (answer != 0) return false;
    ui_.set(texts_.T("rosetta_wait"), std::nullopt);
    const std::string helper = join(settings_.res, "RosettaCheck.app");
    // The helper path is captured by value, so the posted call does not depend on this stack
    // frame.
    platform_.post([this, helper] { platform_.openApplication(helper); });
    // Waits for rosettaTests intervals at most, plus the time the checks themselves take, then
    // gives up with a warning.
    for (int i = 0; i < config_.rosettaTests; ++i) {
        std::this_thread::sleep_for(config_.rosettaInterval);
        if (rosettaWorks()) {
            log_("rosetta installed");
            return true;
        }
    }
    ui_.ask(texts_.T("rosetta_missing"), {texts_.T("btn_quit")}, AlertStyle::warning);
    return false;
}

void GameStart::startGame() {
    const std::string marker = join(settings_.dataDir, "prefix/.varnok-runtime");
    ui_.set(texts_.T(exists(marker) ? "starting" : "prefix_setup"), std::nullopt);

    std::optional<std::string> scanCode;
    // scanCode is filled through a reference and read right after, so onMain has to finish the
    // call before it returns.
    ui_.onMain([&] { scanCode = platform_.pickupScanCode(); });
    std::vector<std::string> env;
    for (const auto& [name, value] : wineEnvironment(settings_, scanCode)) env.push_back(name + "=" + value);

    (void)makeDirs(settings_.logsDir);
    UniqueFd errLog = freshLogFile(settings_.logsDir, "wine-launch.log");
    // If the log file cannot be opened, the script inherits the launcher's error output; a missing
    // log does not stop the game.
    const ChildSetup setup{errLog ? ErrorOutput::toFd : ErrorOutput::inherit, errLog.get(), true, std::move(env)};
    const auto started = startChild("/bin/sh", {join(settings_.res, "share/varnok-wine.sh"), "run"}, setup);
    // The descriptor must stay open until startChild has returned; after that the launcher no
    // longer needs its own copy.
    errLog.reset();
    if (!started) {
        const std::string& why = started.error().text;
        // The text points to the log: the reason goes there, and the dialog names it.
        log_("game start failed: " + why);
        ui_.ask(texts_.T("err_other") + " " + why + "\n" + log_.path(), {texts_.T("btn_quit")},
                AlertStyle::warning);
        ui_.quit();
        return;
    }
    const Child script = *started;
    ui_.onMain([this] { ui_.gameStarted = true; });
    platform_.holdOffTermination("VarnokQX3 is running");

    // The window watcher: once the game's Windows program shows in the process list of a set-up
    // prefix, the launcher steps out of the way.
    StopSignal stop;
    std::thread watcher([&, pid = script.pid] {
        // The marker is looked up again on polls that see a client, because during a first setup
        // it may appear only after the script has started.
        if (!awaitClient(platform_, stop, config_.windowInterval, config_.windowPolls, [pid] { return childRunning(pid); },
                         [&] { return exists(marker); }))
            return;
        // True means a stop arrived during the delay, so the window is left as it is.
        if (stop.sleep(config_.hideDelay)) return;
        platform_.post([this] {
            platform_.hideWindow();
            platform_.setAccessoryMode(true);
        });
    });
    auto endWatcher = [&] {
        // The stop must come before the join, or the join would wait out the remaining polls.
        // Without the join, destroying the running thread object would terminate the launcher.
        stop.stop();
        watcher.join();
    };

    // The process watch: the game is the script's first child running the Wine game binary,
    // searched until found once and never replaced.
    int game = 0;
    std::optional<Clock::time_point> goneSince;
    while (childRunning(script.pid)) {
        std::this_thread::sleep_for(config_.watchInterval);
        if (game == 0) {
            for (int child : platform_.childPids(script.pid)) {
                const auto path = platform_.pidPath(child);
                if (path && path->ends_with(kWineGameSuffix)) {
                    game = child;
                    break;
                }
            }
            // Until the game has been found, only the end of the script can end this loop, so a
            // slow start is not mistaken for an exit.
            if (game == 0) continue;
        }
        if (platform_.isAlive(game)) continue;
        const auto now = Clock::now();
        if (!goneSince) goneSince = now;
        // The script is checked once more because it may have ended during this pass; then the
        // loop finishes normally and its exit status is still reported.
        if (now - *goneSince > config_.wineBusyGrace && childRunning(script.pid)) {
            // Other programs of the prefix may run for hours; they are left alone.
            log_("game exit (Wine still busy with other processes of the prefix); launcher quits without waiting");
            endWatcher();
            ui_.quit();
            return;
        }
    }

    const int status = waitChild(script.pid);
    log_("game exit " + std::to_string(status));
    endWatcher();
    // Status 1 is treated like 0 as an ordinary end; any other status brings up the dialog that
    // offers the logs.
    if (status == 0 || status == 1) {
        ui_.quit();
        return;
    }
    // Undoes the accessory mode the watcher may have set. The watcher has already been joined, so
    // it can post no further hide.
    ui_.onMain([this] { platform_.setAccessoryMode(false); });
    const int answer = ui_.ask(texts_.T("err_game_exit") + "\n" + join(settings_.logsDir, "game.log"),
                               {texts_.T("btn_logs"), texts_.T("btn_quit")}, AlertStyle::warning);
    if (answer == 0) ui_.openLogs();
    ui_.quit();
}

}  // namespace varnok::launcher
