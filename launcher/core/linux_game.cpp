/*
 * Brings the Windows client up under Wine and stays with it until it exits. The run first makes
 * sure the data folder holds a prefix that was set up completely, then starts the client with its
 * output in a log of its own. While the calling thread waits for the exit, a second thread watches
 * for the client, reports the start to the caller and hides the launcher window. The two share a
 * stop signal, and the watcher is joined before any result is returned.
 */
#include "core/linux_game.h"

#include <fcntl.h>

#include <thread>

#include "common/spawn.h"
#include "fs/fileinfo.h"
#include "fs/makedirs.h"
#include "fs/paths.h"
#include "fs/unique_fd.h"
#include "game_watch.h"

namespace varnok::launcher {

namespace {

std::vector<std::string> entries(const Environment& env) {
    std::vector<std::string> out;
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

// Starts argv in dir with env, both output streams into fd.
ChildProcess startInto(const std::vector<std::string>& argv, const Environment& env, const std::string& dir, int fd,
                       std::string& why) {
    SpawnOptions o;
    // Without a log descriptor the program still starts and its output is dropped: a log that
    // cannot be made must not keep the game from running.
    o.out = fd >= 0 ? Stream::descriptor(fd) : Stream::null();
    o.err = fd >= 0 ? Stream::toOutput() : Stream::null();
    o.env = entries(env);
    o.cwd = dir;
    return spawnChild(argv, o, why);
}

}  // namespace

LinuxGameStart::LinuxGameStart(Platform& platform, const Settings& settings, const Texts& texts, UI& ui, const Log& log,
                               WineRuntime wine, LinuxGameConfig config)
    : platform_(platform), settings_(settings), texts_(texts), ui_(ui), log_(log), wine_(std::move(wine)),
      config_(config) {}

// The set-up runs without a display: wineboot's "configuration is being updated" window cannot
// show, and with mscoree and mshtml disabled it never offers to install Mono or Gecko. The
// session is then ended and the wineserver waited for, because a desktop started without a
// display stays without one for every program of the prefix while that wineserver runs.
bool LinuxGameStart::setUpPrefix(const std::string& prefix) {
    Environment env = settings_.env;
    env["WINEPREFIX"] = prefix;
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
    // A WINEDEBUG the player has set is kept; otherwise "-all" turns Wine's debug messages off.
    if (!env.contains("WINEDEBUG")) env["WINEDEBUG"] = "-all";

    // Opened once for all the commands below: freshLogFile puts a new file in place each time, so
    // opening it per command would keep only the last one's output.
    const UniqueFd out = freshLogFile(settings_.logsDir, "wine-setup.log");
    auto run = [&](const std::vector<std::string>& argv) {
        std::string why;
        ChildProcess child = startInto(argv, env, settings_.dataDir, out.get(), why);
        // A command that could not be started counts as -1, so the check for a status other than 0
        // covers it too.
        if (child.pid() < 0) {
            log_("prefix set-up: " + why);
            return -1;
        }
        return child.wait();
    };
    log_("setting up the Wine prefix " + prefix);
    const int status = run({wine_.loader, "wineboot", "--init"});
    if (status != 0) {
        log_("prefix set-up failed with status " + std::to_string(status));
        return false;
    }
    // Only the first command decides the result; the status of these two is ignored. The shutdown
    // comes before the wait, since wineserver -w returns only when the prefix's server has ended.
    run({wine_.loader, "wineboot", "--shutdown"});
    if (!wine_.server.empty()) run({wine_.server, "-w"});
    // The marker comes last: a set-up that failed or was cut short leaves none, and the next start
    // runs it again. When the marker itself cannot be made the game still starts now, and the
    // set-up is repeated next time.
    const UniqueFd marker(::open(join(prefix, kPrefixMarker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!marker) log_("prefix set-up: cannot mark " + prefix);
    log_("prefix set up");
    return true;
}

GameEnd LinuxGameStart::run(const std::function<void()>& started) {
    (void)makeDirs(settings_.logsDir);
    const std::string prefix = join(settings_.dataDir, "prefix");
    // The marker decides, not the prefix folder, which can also be there after a set-up that did
    // not finish.
    if (!lookAt(join(prefix, kPrefixMarker))) {
        ui_.set(texts_.T("prefix_setup"), std::nullopt);
        if (!setUpPrefix(prefix)) {
            const int answer =
                ui_.ask(texts_.T("err_other") + "\n" + join(settings_.logsDir, "wine-setup.log"),
                        {texts_.T("btn_logs"), texts_.T("btn_quit")}, AlertStyle::warning);
            if (answer == 0) ui_.openLogs();
            return GameEnd::notStarted;
        }
    }

    ui_.set(texts_.T("starting"), std::nullopt);
    Environment env = settings_.env;
    env["WINEPREFIX"] = prefix;
    if (!env.contains("WINEDEBUG")) env["WINEDEBUG"] = "-all";
    const std::string exe = join(settings_.clientDir, "VarnokQX3.exe");
    const std::string logPath = join(settings_.logsDir, "wine-launch.log");
    std::string why;
    // The launcher's own copy of the log descriptor closes when the lambda returns; the game
    // writes on through the one it was given.
    ChildProcess game = [&] {
        const UniqueFd out = freshLogFile(settings_.logsDir, "wine-launch.log");
        return startInto({wine_.loader, exe}, env, settings_.clientDir, out.get(), why);
    }();
    if (game.pid() < 0) {
        log_("game start failed: " + why);
        ui_.ask(texts_.T("err_other") + " " + why + "\n" + log_.path(), {texts_.T("btn_quit")}, AlertStyle::warning);
        return GameEnd::notStarted;
    }
    log_("game started: " + wine_.loader + " " + exe);
    ui_.onMain([this] { ui_.gameStarted = true; });

    // Once the client shows in the process table the game is up; its window follows shortly.
    StopSignal stop;
    // The thread uses locals of this function by reference, so it has to be joined before run
    // returns. The pid is copied, which keeps the thread away from the ChildProcess that the
    // calling thread is waiting on.
    std::thread watcher([&, pid = game.pid()] {
        if (!awaitClient(platform_, stop, config_.watchInterval, config_.watchPolls,
                         [pid] { return childRunning(pid); }))
            return;
        // Runs on the watcher thread, and only when the client was seen; a game that ends before
        // that never reaches it, so a new package stays unconfirmed.
        started();
        // A game that ends during the delay cancels the hiding, and the window stays for the error
        // dialog.
        if (stop.sleep(config_.hideDelay)) return;
        platform_.post([this] { platform_.hideWindow(); });
    });

    const int status = game.wait();
    // Stop first, so the join does not sit out the watcher's remaining delay. With the watcher
    // gone, no hideWindow can be posted after the showWindow below.
    stop.stop();
    watcher.join();
    log_("game exit " + std::to_string(status));
    if (status == 0) return GameEnd::normal;
    ui_.onMain([this] { platform_.showWindow(); });
    // Reported as abnormal and not as notStarted, because the caller offers the way back to the
    // old package only for a game that never started.
    const int answer = ui_.ask(texts_.T("err_game_exit") + "\n" + logPath, {texts_.T("btn_logs"), texts_.T("btn_quit")},
                               AlertStyle::warning);
    if (answer == 0) ui_.openLogs();
    return GameEnd::abnormal;
}

}  // namespace varnok::launcher
