#include "core/launch_sequence.h"

#include <thread>

#include "core/game.h"
#include "core/self_update.h"
#include "core/swap_settle.h"
#include "core/update_step.h"

namespace varnok::launcher {

LaunchSequence::LaunchSequence(Platform& platform, Settings settings)
    : platform_(platform),
      settings_(std::move(settings)),
      log_(settings_.logsDir),
      texts_(settings_.lang),
      ui_(platform_, platform_, settings_) {}

LaunchSequence::Ending LaunchSequence::run() {
    platform_.setNoWindowRestoration();
    // The catalogue comes first, before anything is shown; it is loaded before the event loop
    // starts, so no window waits on the updater.
    texts_.load(settings_.updater);
    platform_.runApplication([this] { applicationDidFinishLaunching(); });
    if (startFailsForTest_) return {70, true};
    const int status = windowFailed_ ? 1 : 0;
    if (worker_.joinable()) {
        if (!flowDone_) {
            // The loop ended under a running step (window closed, SIGTERM): the step must never
            // outlive the objects it uses, so the process ends before they go. Log entries are on
            // disk already (one write each); nothing else is pending.
            worker_.detach();
            return {status, true};
        }
        worker_.join();
    }
    return {status, false};
}

void LaunchSequence::applicationDidFinishLaunching() {
    if (auto built = ui_.buildWindow(); !built) {
        // Nothing can be shown (no display): say why in the log and end.
        windowFailed_ = true;
        log_("cannot show the window: " + built.error().text);
        platform_.terminate();
        return;
    }
    log_("start lang=" + settings_.lang + " data=" + settings_.dataDir +
         " arch=" + (platform_.isAppleSilicon() ? "arm64" : "x86_64") + " version=" + settings_.appVersion +
         " app=" + settings_.appBundle);
    if (!settleSwap()) {
        startFailsForTest_ = true;
        platform_.terminate();
        return;
    }
    worker_ = std::thread([this] {
        flow();
        flowDone_ = true;
    });
}

void LaunchSequence::flow() {
    auto end = [this] { ui_.quit(); };
    if (ui_.notice) {
        ui_.ask(*ui_.notice, {texts_.T("btn_continue")}, AlertStyle::informational);
        ui_.notice.reset();
    }
    if (!selfInstallCheck()) return end();
    if (!xplatCheck()) return end();
    UpdateOutcome result = update(settings_, texts_, ui_, log_);
    while (result == UpdateOutcome::again) result = update(settings_, texts_, ui_, log_);
    if (result == UpdateOutcome::stop) return end();
    if (!ensureRosetta()) return end();
    if (settings_.envValue("VARNOK_TEST_STOP_BEFORE_GAME") == "1") {
        log_("test: stop before the game start");
        return end();
    }
    startGame();
}

bool LaunchSequence::settleSwap() {
    Settlement settled = launcher::settleSwap(platform_, platform_, settings_, log_, texts_);
    if (settled.failStartForTest) {
        // A start that dies before confirming: the plan stays swapped; main ends the process
        // without any orderly end. The log line is on disk already (one write per entry).
        log_("test: start of " + settings_.appVersion + " fails before confirming");
        return false;
    }
    if (settled.notice) ui_.notice = std::move(settled.notice);
    return true;
}

bool LaunchSequence::selfInstallCheck() {
    SwapContext ctx{platform_, settings_, log_, texts_};
    return launcher::selfInstallCheck(ctx, ui_);
}

bool LaunchSequence::xplatCheck() {
    SwapContext ctx{platform_, settings_, log_, texts_};
    return launcher::xplatCheck(ctx, ui_);
}

bool LaunchSequence::ensureRosetta() {
    return GameStart(platform_, settings_, texts_, ui_, log_, gameConfig).ensureRosetta();
}

void LaunchSequence::startGame() {
    GameStart(platform_, settings_, texts_, ui_, log_, gameConfig).startGame();
}

}  // namespace varnok::launcher
