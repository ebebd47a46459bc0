#include "core/launch_sequence.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "common/strings.h"
#include "core/game.h"
#include "core/linux_game.h"
#include "core/linux_package.h"
#include "core/self_update.h"
#include "core/swap_settle.h"
#include "core/tools.h"
#include "core/update_step.h"
#include "core/wine.h"
#include "fs/paths.h"
#include "fs/saferoot.h"

namespace varnok::launcher {

LaunchSequence::LaunchSequence(Platform& platform, Settings settings)
    : platform_(platform),
      settings_(std::move(settings)),
      log_(settings_.logsDir),
      texts_(settings_.lang),
      ui_(platform_, platform_, settings_, &log_) {}

namespace {

bool hasArgument(const Settings& s, std::string_view arg) {
    return std::find(s.args.begin(), s.args.end(), arg) != s.args.end();
}

// How long an updater run gets to end after the window closed under it.
constexpr std::chrono::seconds kChildEndGrace{5};

}  // namespace

LaunchSequence::Ending LaunchSequence::run() {
    if (hasArgument(settings_, "--install-desktop-entry")) {
        // A terminal command: no window, the result on the terminal.
        const Expected<std::string> entry = installDesktopEntry(settings_, platform_);
        if (!entry) {
            std::fprintf(stderr, "VarnokQX3: cannot install the desktop entry: %s\n", entry.error().text.c_str());
            return {1, false};
        }
        log_("desktop entry " + *entry);
        std::printf("%s\n", entry->c_str());
        return {0, false};
    }
    platform_.setNoWindowRestoration();
    // The catalogue comes first, before anything is shown; it is loaded before the event loop
    // starts, so no window waits on the updater.
    texts_.load(settings_.updater);
    // A Linux package's version is its updater's.
    if (!settings_.packageDir.empty()) settings_.appVersion = packageVersion(settings_);
    platform_.runApplication([this] { applicationDidFinishLaunching(); });
    if (startFailsForTest_) return {70, true};
    const int status = windowFailed_ ? 1 : 0;
    if (worker_.joinable()) {
        if (!flowDone_) {
            // The loop ended under a running step (window closed, SIGTERM): the step must never
            // outlive the objects it uses, so the process ends before they go. Log entries are on
            // disk already (one write each); nothing else is pending. An updater run the step
            // waits on ends first: nothing may go on unseen once the window is gone.
            endWatchedChildren(kChildEndGrace);
            worker_.detach();
            return {status, true};
        }
        worker_.join();
    }
    Ending ending{status, false, std::nullopt, {}};
    if (restart_) {
        ending.restart = join(settings_.packageDir, "VarnokQX3");
        ending.restartEnv = restartEnvironment(settings_.env);
    }
    return ending;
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
    if (settings_.packageDir.empty() && !settleSwap()) {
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
    if (feedRefused()) return end();
    if (!settings_.packageDir.empty()) {
        linuxFlow();
        return end();
    }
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
    return launcher::xplatCheck(ctx, ui_) == SelfUpdateOutcome::goOn;
}

bool LaunchSequence::feedRefused() {
    if (settings_.feedError.empty()) return false;
    // Another feed than the one asked for would be a silent surprise: nothing runs.
    log_("VARNOK_FEED refused: " + settings_.feedError);
    ui_.ask(texts_.T("err_other") + "\n" + log_.path(), {texts_.T("btn_quit")}, AlertStyle::warning);
    return true;
}

void LaunchSequence::linuxFlow() {
    SwapContext ctx{platform_, settings_, log_, texts_};
    if (hasArgument(settings_, "--rollback")) return rollbackOnly();
    const std::string pkg = cleanPath(settings_.packageDir);
    const std::string data = cleanPath(settings_.dataDir);
    if (data == pkg || data.starts_with(pkg + "/")) {
        // An update replaces the package folder whole: the data would go with the old copy.
        log_("the data folder " + data + " lies inside the package folder; set XDG_DATA_HOME elsewhere");
        ui_.ask(texts_.T("err_other") + "\n" + log_.path(), {texts_.T("btn_quit")}, AlertStyle::warning);
        return;
    }
    settleInterruptedSwap(ctx);
    const std::optional<FreshPackage> fresh = freshPackage(settings_, settings_.appVersion);
    if (fresh) log_("first start of package " + fresh->to + " (replaced " + fresh->from + ")");

    switch (launcher::xplatCheck(ctx, ui_)) {
        case SelfUpdateOutcome::goOn: break;
        case SelfUpdateOutcome::quit: return;
        case SelfUpdateOutcome::restart: restart_ = true; return;
    }

    // Wine before any download: without it the client would be fetched for nothing.
    const std::optional<WineRuntime> wine = findWine(settings_.packageDir, settings_.env);
    if (!wine) {
        log_("no Wine found (package wine/bin/wine, wine on PATH)");
        ui_.ask(texts_.T("wine_missing"), {texts_.T("btn_quit")}, AlertStyle::warning);
        return;
    }
    log_("wine " + wine->loader + (wine->runs32 ? " (runs 32-bit programs)" : " (64-bit only)"));

    UpdateOutcome result = update(settings_, texts_, ui_, log_);
    while (result == UpdateOutcome::again) result = update(settings_, texts_, ui_, log_);
    if (result == UpdateOutcome::stop) {
        if (fresh) offerRollback(fresh->from, fresh->to);
        return;
    }
    if (peKind(join(settings_.clientDir, "VarnokQX3.exe")) == PeKind::x86 && !wine->runs32) {
        log_("the client is a 32-bit program and " + wine->loader + " runs none");
        ui_.ask(texts_.T("wine32_missing"), {texts_.T("btn_quit")}, AlertStyle::warning);
        return;
    }
    if (settings_.envValue("VARNOK_TEST_STOP_BEFORE_GAME") == "1") {
        log_("test: stop before the game start");
        return;
    }
    // The new package confirms itself only once it has brought the game up: until then the
    // package it replaced stays, and the way back with it.
    const GameEnd end = LinuxGameStart(platform_, settings_, texts_, ui_, log_, *wine, linuxGameConfig).run([&] {
        if (fresh) confirmPackage(ctx);
    });
    if (end == GameEnd::notStarted && fresh) offerRollback(fresh->from, fresh->to);
}

void LaunchSequence::offerRollback(const std::string& from, const std::string& to) {
    const std::string question =
        replaceAll(replaceAll(texts_.T("xplat_rollback_offer"), "{new}", to), "{old}", from);
    if (ui_.ask(question, {texts_.T("btn_go_back"), texts_.T("btn_quit")}, AlertStyle::warning) != 0) return;
    rollbackOnly();
}

void LaunchSequence::rollbackOnly() {
    SwapContext ctx{platform_, settings_, log_, texts_};
    ui_.set(texts_.T("xplat_installing"), std::nullopt);
    if (const Expected<> back = rollbackPackage(ctx); !back) {
        // The updater's reason is in the log; the player reads the catalogue's text.
        ui_.ask(texts_.T("xplat_rollback_failed") + "\n" + log_.path(), {texts_.T("btn_quit")}, AlertStyle::warning);
        return;
    }
    ui_.ask(texts_.T("xplat_rolled_back"), {texts_.T("btn_quit")}, AlertStyle::informational);
}

bool LaunchSequence::ensureRosetta() {
    return GameStart(platform_, settings_, texts_, ui_, log_, gameConfig).ensureRosetta();
}

void LaunchSequence::startGame() {
    GameStart(platform_, settings_, texts_, ui_, log_, gameConfig).startGame();
}

}  // namespace varnok::launcher
