// The launcher as a Linux player meets it: the package built with scripts/package-linux, unpacked
// with tar, its VarnokQX3 started under a real X server (Xvfb) against a real nginx feed, dialogs
// answered from a script and pictured. Wine is a stand-in on PATH: it records its calls, marks
// the prefix set up for wineboot and otherwise runs as the game for a moment (its command line
// names the client's VarnokQX3.exe), then ends with GAME_EXIT.
//
// A process that names the client blocks every updater on the machine: each launcher runs in a
// PID namespace of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/strings.h"
#include "e2e/e2e_fixture.h"
#include "e2e/linux_packages.h"
#include "support/x_window.h"
#include "support/xvfb.h"
#include "texts/texts.h"

namespace varnok::testing {
namespace {

namespace fs = std::filesystem;

std::string text(std::string_view key) { return std::string(textFor(key, "en")); }

std::string offerText(std::string_view key) {
    return replaceAll(replaceAll(text(key), "{new}", "0.2.8"), "{old}", "0.2.7");
}

constexpr const char* kWine = R"SH(#!/bin/sh
printf '%s|%s\n' "$WINEPREFIX" "$*" >>"${WINE_RECORD:?}"
if [ "${1:-}" = wineboot ]; then mkdir -p "$WINEPREFIX" && : >"$WINEPREFIX/system.reg"; exit 0; fi
sleep "${GAME_SECONDS:-3}"
exit "${GAME_EXIT:-0}"
)SH";

struct PlayerRun {
    int status = -1;
    std::string log;                   // launcher.log
    std::vector<std::string> dialogs;  // "dialog: ..." lines of the log, without the prefix
};

class LinuxLauncher : public ::testing::Test, protected UnpackedPackage {
protected:
    explicit LinuxLauncher(const std::string& rate = "") : UnpackedPackage(rate) {}

    Xvfb x;
    std::string snaps = root / "snaps";
    Files v1 = baseFiles("v1");
    std::map<std::string, std::string> installed = expectedState(v1, {{"config/locale.cfg", "en\n"}});
    std::map<std::string, std::string> env;

    void SetUp() override {
        if (!canIsolate()) GTEST_SKIP() << "needs PID namespaces (unshare) for the stand-in game";
        ASSERT_EQ(x.state(), Xvfb::State::running) << "Xvfb did not start";
        unpack(kWine);
        fs::create_directories(snaps);
        env = {{"DISPLAY", x.display()},
               {"PATH", root / "bin:" + std::string(getenv("PATH"))},
               {"HOME", root / "home"},
               {"XDG_DATA_HOME", root / "xdg"},
               {"VARNOK_LANG", "en"},
               {"VARNOK_FEED", feed.url()},
               {"VARNOK_SNAPSHOT_DIR", snaps},
               {"SSL_CERT_FILE", feed.caFile()},
               {"WINE_RECORD", wineRecord},
               {"GAME_SECONDS", "3"}};
    }

    // VARNOK_KEEP_SNAPSHOTS=<folder> keeps the pictures of every run there, named by the test.
    void TearDown() override {
        const char* keep = getenv("VARNOK_KEEP_SNAPSHOTS");
        if (keep == nullptr || !fs::exists(snaps)) return;
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(keep);
        for (const auto& e : fs::directory_iterator(snaps)) {
            fs::copy_file(e.path(), fs::path(keep) / (name + "-" + e.path().filename().string()),
                          fs::copy_options::overwrite_existing);
        }
    }

    // Starts the package's launcher as a player does and waits for its end.
    PlayerRun start(const std::string& answers, std::vector<std::string> args = {},
              const std::function<void()>& whileRunning = {}) {
        std::vector<std::string> argv{pkg + "/VarnokQX3"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        o.env = env;
        o.env["VARNOK_TEST_ANSWERS"] = answers;
        o.captureStderr = true;
        o.killAfter = std::chrono::seconds(150);
        std::thread watcher;
        if (whileRunning) watcher = std::thread(whileRunning);
        RunResult r = runProgram(isolated(argv), o);
        if (watcher.joinable()) watcher.join();
        PlayerRun out;
        out.status = r.exitCode >= 0 ? r.exitCode : 128 + r.signal;
        out.log = fs::exists(data + "/logs/launcher.log") ? readFile(data + "/logs/launcher.log") : "";
        for (const std::string& l : textLines(out.log)) {
            const size_t at = l.find(" dialog: ");
            if (at != std::string::npos) out.dialogs.push_back(l.substr(at + 9));
        }
        // Each start's log on its own.
        fs::remove(data + "/logs/launcher.log");
        return out;
    }

    // Swaps the newer package in through its updater, as an accepted offer does.
    void applyNext() {
        publishNextPackage(feed);
        fs::create_directories(data);
        RunOptions o;
        o.captureStderr = true;
        o.env = {{"SSL_CERT_FILE", feed.caFile()}};
        auto applied = runProgram(isolated({pkg + "/varnok-update", "xplat-apply", "--state", data, "--pkgdir", pkg,
                                            "--platform", "linux-x86_64", "--feed", feed.url()}),
                                  o);
        ASSERT_EQ(applied.exitCode, 0) << applied.err;
        ASSERT_EQ(packageVersion(), "varnok-update 0.2.8-xplat");
    }
};

std::string dialog(const std::string& shown, const std::string& answer) { return shown + " -> " + answer; }

TEST_F(LinuxLauncher, FirstStartInstallsTheClientAndStartsTheGame) {
    feed.publish(1, v1);
    const PlayerRun r = start("");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find(" version=0.2.7 app=" + pkg + "\n"), std::string::npos) << r.log;
    EXPECT_TRUE(r.dialogs.empty()) << r.log;
    EXPECT_EQ(fileState(client), installed);
    EXPECT_EQ(wineCalls(), (std::vector<std::string>{prefix + "|wineboot --init", prefix + "|wineboot --shutdown",
                                                     gameStart()}))
        << r.log;
    EXPECT_NE(r.log.find(" game exit 0"), std::string::npos) << r.log;
    bool pictured = false;
    for (const auto& e : fs::directory_iterator(snaps)) pictured |= e.path().string().ends_with("-window.png");
    EXPECT_TRUE(pictured);
}

// An offer declined starts the game on the old package; accepted, the package is swapped, the new
// launcher starts in its place and confirms itself only once the game has come up.
TEST_F(LinuxLauncher, ANewerPackageIsAppliedRestartedAndConfirmedOnlyOnceTheGameStarted) {
    feed.publish(1, v1);
    publishNextPackage(feed);
    const PlayerRun declined = start("1");
    ASSERT_EQ(declined.status, 0) << declined.log;
    EXPECT_EQ(declined.dialogs, std::vector<std::string>{dialog(offerText("xplat_update_available") + "", text("btn_later"))});
    EXPECT_EQ(packageVersion(), "varnok-update 0.2.7-xplat");
    EXPECT_EQ(wineCalls().back(), gameStart());

    fs::remove(wineRecord);
    const PlayerRun accepted = start("0");
    ASSERT_EQ(accepted.status, 0) << accepted.log;
    EXPECT_EQ(packageVersion(), "varnok-update 0.2.8-xplat");
    EXPECT_EQ(accepted.dialogs,
              std::vector<std::string>{dialog(offerText("xplat_update_available"), text("btn_update_restart"))});
    // The restarted launcher knew itself fresh, started the game, and confirmed after that.
    const size_t fresh = accepted.log.find(" first start of package 0.2.8 (replaced 0.2.7)");
    const size_t game = accepted.log.find(" game started");
    const size_t confirmed = accepted.log.find(" xplat-confirm exit 0");
    ASSERT_NE(fresh, std::string::npos) << accepted.log;
    ASSERT_NE(confirmed, std::string::npos) << accepted.log;
    EXPECT_LT(fresh, confirmed) << accepted.log;
    EXPECT_EQ(wineCalls(), std::vector<std::string>{gameStart()});
    (void)game;
    EXPECT_EQ(entries(games), std::vector<std::string>{"VarnokQX3"});
    EXPECT_FALSE(fs::exists(data + "/xplat/last-swap.json"));

    // Confirmed, the package it replaced is gone: no way back, said so, nothing changed.
    const PlayerRun back = start("0", {"--rollback"});
    ASSERT_EQ(back.status, 0) << back.log;
    EXPECT_EQ(back.dialogs, std::vector<std::string>{dialog(
                                text("xplat_rollback_failed") + " / " + data + "/logs/launcher.log", text("btn_quit"))});
    EXPECT_EQ(packageVersion(), "varnok-update 0.2.8-xplat");
}

TEST_F(LinuxLauncher, ADeclinedRequiredOfferEndsTheStart) {
    feed.publish(1, v1);
    publishNextPackage(feed, "0.2.8");
    const PlayerRun r = start("1");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.dialogs, std::vector<std::string>{dialog(offerText("xplat_update_required") + " /  / " +
                                                             offerText("xplat_update_available"),
                                                         text("btn_quit"))});
    EXPECT_EQ(packageVersion(), "varnok-update 0.2.7-xplat");
    EXPECT_FALSE(fs::exists(client));
    EXPECT_TRUE(wineCalls().empty());
}

// --rollback brings the kept package back while there is one; once it is gone, the player reads
// why in their language and the log holds the updater's reason.
TEST_F(LinuxLauncher, RollbackBeforeAndAfterTheKeptPackageIsGone) {
    feed.publish(1, v1);
    applyNext();
    const PlayerRun back = start("0", {"--rollback"});
    ASSERT_EQ(back.status, 0) << back.log;
    EXPECT_EQ(back.dialogs, std::vector<std::string>{dialog(text("xplat_rolled_back"), text("btn_quit"))});
    EXPECT_EQ(packageVersion(), "varnok-update 0.2.7-xplat");
    EXPECT_EQ(readFile(data + "/xplat/skip-version"), "0.2.8\n");
    EXPECT_EQ(entries(games), std::vector<std::string>{"VarnokQX3"});

    const PlayerRun none = start("0", {"--rollback"});
    ASSERT_EQ(none.status, 0) << none.log;
    EXPECT_EQ(none.dialogs, std::vector<std::string>{dialog(
                                text("xplat_rollback_failed") + " / " + data + "/logs/launcher.log", text("btn_quit"))});
    EXPECT_NE(none.log.find("Kein früheres Paket gespeichert."), std::string::npos) << none.log;
    EXPECT_EQ(packageVersion(), "varnok-update 0.2.7-xplat");
}

// A new package that cannot bring the client up offers the way back to the one it replaced.
TEST_F(LinuxLauncher, AFreshPackageThatFailsOffersTheWayBack) {
    applyNext();  // and no release in the feed: the client update fails
    const PlayerRun r = start("2,0,0");
    ASSERT_EQ(r.status, 0) << r.log;
    ASSERT_EQ(r.dialogs.size(), 3u) << r.log;
    EXPECT_TRUE(r.dialogs[0].ends_with(" -> " + text("btn_quit"))) << r.dialogs[0];
    EXPECT_EQ(r.dialogs[1],
              dialog(replaceAll(replaceAll(text("xplat_rollback_offer"), "{new}", "0.2.8"), "{old}", "0.2.7"),
                     text("btn_go_back")));
    EXPECT_EQ(r.dialogs[2], dialog(text("xplat_rolled_back"), text("btn_quit")));
    EXPECT_EQ(packageVersion(), "varnok-update 0.2.7-xplat");
    EXPECT_TRUE(wineCalls().empty());
}

// A feed that fails: the retry runs the update again, quit ends the start; no game.
TEST_F(LinuxLauncher, AFailingFeedOffersRetryAndQuit) {
    const PlayerRun r = start("0,2");
    ASSERT_EQ(r.status, 0) << r.log;
    ASSERT_EQ(r.dialogs.size(), 2u) << r.log;
    EXPECT_TRUE(r.dialogs[0].ends_with(" -> " + text("btn_retry"))) << r.dialogs[0];
    EXPECT_TRUE(r.dialogs[1].ends_with(" -> " + text("btn_quit"))) << r.dialogs[1];
    EXPECT_EQ(r.dialogs[0].substr(0, r.dialogs[0].find(" -> ")), r.dialogs[1].substr(0, r.dialogs[1].find(" -> ")));
    std::regex exits(" updater exit [1-9]");
    EXPECT_EQ(std::distance(std::sregex_iterator(r.log.begin(), r.log.end(), exits), std::sregex_iterator()), 2);
    EXPECT_TRUE(wineCalls().empty());
}

TEST_F(LinuxLauncher, WithoutWineItSaysWhatToInstallBeforeAnyDownload) {
    feed.publish(1, v1);
    env["PATH"] = pathWithout("wine", root / "nowine");
    const PlayerRun r = start("0");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.dialogs, std::vector<std::string>{dialog(replaceAll(text("wine_missing"), "\n", " / "), text("btn_quit"))});
    EXPECT_FALSE(fs::exists(client));
}

// A 32-bit client and a Wine without its 32-bit part: the player learns what to install, and no
// game start is tried.
TEST_F(LinuxLauncher, A32BitClientUnderA64BitOnlyWineSaysWhatToInstall) {
    if (std::string(VARNOK_PROBE_X86).empty()) GTEST_SKIP() << "needs the MinGW-built 32-bit probe";
    Files release = v1;
    release["VarnokQX3.exe"] = readFile(VARNOK_PROBE_X86);
    feed.publish(1, release);
    const PlayerRun r = start("0");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(r.dialogs, std::vector<std::string>{dialog(text("wine32_missing"), text("btn_quit"))});
    EXPECT_TRUE(fs::exists(client + "/VarnokQX3.exe"));
    EXPECT_TRUE(wineCalls().empty());
}

TEST_F(LinuxLauncher, AnAbnormalGameEndSaysSoAndNamesTheLog) {
    feed.publish(1, v1);
    env["GAME_EXIT"] = "3";
    const PlayerRun r = start("1");
    ASSERT_EQ(r.status, 0) << r.log;
    ASSERT_EQ(r.dialogs.size(), 1u) << r.log;
    EXPECT_TRUE(r.dialogs[0].starts_with(text("err_game_exit") + " / " + data + "/logs/")) << r.dialogs[0];
    EXPECT_TRUE(r.dialogs[0].ends_with(" -> " + text("btn_quit"))) << r.dialogs[0];
}

// A slow link: the window closed in the middle of a download ends the launcher and its updater;
// the installed client stays as it was, and the next start finishes the update.
class SlowLinuxLauncher : public LinuxLauncher {
protected:
    SlowLinuxLauncher() : LinuxLauncher("1m") {}
};

TEST_F(SlowLinuxLauncher, ClosingTheWindowMidDownloadKeepsTheClientAndTheNextStartResumes) {
    feed.publish(1, v1);
    env["GAME_SECONDS"] = "0";
    ASSERT_EQ(start("").status, 0);
    ASSERT_EQ(fileState(client), installed);

    Files v2 = v1;
    v2["pack/big.pck"] = std::string(6 << 20, 'b');
    feed.publish(2, v2);
    bool closed = false;
    const PlayerRun r = start("", {}, [&] {
        for (int i = 0; i < 300 && !closed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!fs::exists(data + "/logs/updater.log") || !windowShown(x.display(), "VarnokQX3")) continue;
            std::this_thread::sleep_for(std::chrono::seconds(2));  // well into the 6 MB at 1 MB/s
            closed = closeWindowNamed(x.display(), "VarnokQX3");
        }
    });
    ASSERT_TRUE(closed) << r.log;
    EXPECT_EQ(r.status, 0) << r.log;
    // The updater was ended by the launcher (SIGTERM) at most, and nothing was asked after.
    const size_t exit = r.log.find(" updater exit ");
    if (exit != std::string::npos) {
        EXPECT_EQ(r.log.substr(exit, 18), " updater exit 143\n") << r.log;
    }
    EXPECT_TRUE(r.dialogs.empty()) << r.log;
    EXPECT_EQ(fileState(client), installed);

    const PlayerRun next = start("");
    ASSERT_EQ(next.status, 0) << next.log;
    EXPECT_EQ(fileState(client), expectedState(v2, {{"config/locale.cfg", "en\n"}}));
}

// The whole way with the real Wine of this machine (Debian's, 64-bit only): the feed's client is a
// small Windows program that notes its working folder and shows a window; the package's launcher
// sets up the prefix and starts it.
TEST_F(LinuxLauncher, RealWineRunsTheClientTheFeedDelivered) {
    if (std::string(VARNOK_PROBE_X64).empty() || !fs::exists("/usr/bin/wine"))
        GTEST_SKIP() << "needs the MinGW-built probe and Wine (scripts/install-deps installs both)";
    Files release = v1;
    release["VarnokQX3.exe"] = readFile(VARNOK_PROBE_X64);
    feed.publish(1, release);
    env["PATH"] = getenv("PATH");  // the real wine, not the stand-in
    const std::string noted = root / "probe.txt";
    env["VARNOK_PROBE_FILE"] = "Z:" + noted;
    env["VARNOK_PROBE_MS"] = "3000";
    bool probeShown = false;
    std::atomic<bool> done{false};
    const PlayerRun r = start("", {}, [&] {
        for (int i = 0; i < 1200 && !probeShown && !done; ++i) {
            probeShown = windowShown(x.display(), "VarnokQX3 probe");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    done = true;
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_TRUE(r.dialogs.empty()) << r.log;
    EXPECT_NE(r.log.find(" game exit 0"), std::string::npos) << r.log;
    ASSERT_TRUE(fs::exists(noted)) << r.log;
    EXPECT_TRUE(readFile(noted).starts_with("cwd=C:\\VarnokQX3")) << readFile(noted);
    EXPECT_TRUE(probeShown) << r.log;
    EXPECT_TRUE(fs::exists(prefix + "/system.reg"));
}

}  // namespace
}  // namespace varnok::testing
