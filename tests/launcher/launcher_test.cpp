// The built launcher as a player starts it: a test copy of build/VarnokQX3.app under a real X
// server (Xvfb), its updater pointed at a loopback nginx feed, dialogs answered from a script and
// pictured into snapshot files.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"
#include "support/xvfb.h"
#include "support/x_window.h"

namespace varnok::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBuiltApp = builtApp();

// The Wine runtime as the launcher meets it: marks the prefix set up, writes a line to its error
// output, starts the game unless told not to (a copy of sh at Wine's game path, running for
// gameSeconds with "varnokqx3.exe" in its arguments), stays lingerSeconds longer, then ends with
// exitStatus. Every launcher that runs it runs in a PID namespace of its own: a process with the
// game's name in its command line makes every updater on the machine refuse to work.
struct WineStandIn {
    int exitStatus = 0;
    bool startsGame = true;
    int gameSeconds = 8;
    int lingerSeconds = 0;

    std::string script() const {
        std::string s = "#!/bin/sh\n[ \"$1\" = run ] || exit 64\n"
                        "mkdir -p \"$VARNOK_DATA_DIR/prefix\" && : > \"$VARNOK_DATA_DIR/prefix/.varnok-runtime\"\n"
                        "echo \"runtime up for $VARNOK_PLATFORM\" >&2\n";
        if (startsGame) {
            s += "\"$VARNOK_WINE_DIR/lib/wine/x86_64-unix/VarnokQX3\" -c 'sleep " + std::to_string(gameSeconds) +
                 "; exit 0' 'C:\\VarnokQX3\\varnokqx3.exe'\n";
        } else {
            s += "sleep " + std::to_string(gameSeconds) + "\n";
        }
        return s + "sleep " + std::to_string(lingerSeconds) + "\nexit " + std::to_string(exitStatus) + "\n";
    }
};

// A copy of the built bundle whose varnok-update adds --feed to the client commands; delaySeconds
// makes each prepare run wait first, so a test can act while the launcher works. With a Wine
// stand-in, the bundle holds it as its runtime.
std::string bundleCopy(const TempDir& t, const std::string& feedUrl, int delaySeconds = 0,
                       const std::optional<WineStandIn>& wine = std::nullopt) {
    const std::string app = t / "Apps/VarnokQX3.app";
    fs::create_directories(t / "Apps");
    fs::copy(kBuiltApp, app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string bin = app + "/Contents/Resources/bin";
    fs::rename(bin + "/varnok-update", bin + "/varnok-update.real");
    writeFile(bin + "/varnok-update", "#!/bin/sh\nreal=\"$(dirname \"$0\")/varnok-update.real\"\ncase \"$1\" in\n"
                                      "  prepare) sleep " + std::to_string(delaySeconds) +
                                          "; exec \"$real\" \"$@\" --feed " + feedUrl + " ;;\n"
                                          "  *) exec \"$real\" \"$@\" ;;\nesac\n");
    ::chmod((bin + "/varnok-update").c_str(), 0755);
    if (wine) {
        const std::string res = app + "/Contents/Resources";
        writeFile(res + "/share/varnok-wine.sh", wine->script());
        const std::string game = res + "/wine/lib/wine/x86_64-unix/VarnokQX3";
        fs::create_directories(fs::path(game).parent_path());
        // A copy, not a link: the process table reports a program's real path.
        fs::copy_file(fs::canonical("/bin/sh"), game);
        ::chmod(game.c_str(), 0755);
    }
    return app;
}

struct LauncherRun {
    int status = -1;
    std::string log;                     // launcher.log
    std::vector<std::string> snapshots;  // file names, sorted
};

struct LauncherFixture : ::testing::Test {
    Xvfb x;
    PublishedFeed feed;
    TempDir t;
    std::string data = t / "data";
    std::string snaps = t / "snaps";
    std::chrono::seconds killAfter{120};
    std::map<std::string, std::string> extraEnv;

    void SetUp() override {
        ASSERT_TRUE(fs::exists(kBuiltApp + "/Contents/MacOS/VarnokQX3")) << "the launcher was not built";
        ASSERT_EQ(x.state(), Xvfb::State::running) << "Xvfb did not start";
        feed.publish(1, baseFiles("v1"));
        fs::create_directories(snaps);
    }

    // toTheGame: the launcher goes on to start the game, in a PID namespace of its own.
    LauncherRun run(const std::string& app, const std::string& answers,
                    const std::function<void(pid_t)>& whileRunning = {}, const std::string& display = "",
                    bool toTheGame = false) {
        std::map<std::string, std::string> env{{"DISPLAY", display.empty() ? x.display() : display},
                                               {"VARNOK_DATA_DIR", data},
                                               {"VARNOK_SNAPSHOT_DIR", snaps},
                                               {"VARNOK_TEST_ANSWERS", answers},
                                               {"VARNOK_LANG", "de"},
                                               {"SSL_CERT_FILE", feed.caFile()}};
        if (!toTheGame) env["VARNOK_TEST_STOP_BEFORE_GAME"] = "1";
        for (const auto& [k, v] : extraEnv) env[k] = v;
        RunOptions o;
        o.env = env;
        o.captureStderr = true;
        o.killAfter = killAfter;
        std::thread watcher;
        if (whileRunning) {
            watcher = std::thread([&] { whileRunning(0); });
        }
        const std::vector<std::string> argv{app + "/Contents/MacOS/VarnokQX3"};
        RunResult r = runProgram(toTheGame ? isolated(argv) : argv, o);
        if (watcher.joinable()) watcher.join();
        LauncherRun out;
        out.status = r.exitCode >= 0 ? r.exitCode : 128 + r.signal;
        out.log = fs::exists(data + "/logs/launcher.log") ? readFile(data + "/logs/launcher.log") : "";
        for (const auto& e : fs::directory_iterator(snaps)) out.snapshots.push_back(e.path().filename().string());
        std::sort(out.snapshots.begin(), out.snapshots.end());
        return out;
    }
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool hasSnapshot(const LauncherRun& r, const std::string& name) {
    const std::regex re("mac-\\d{2,}-\\d+-" + name + "\\.png");
    return std::any_of(r.snapshots.begin(), r.snapshots.end(), [&](auto& s) { return std::regex_match(s, re); });
}

// Watches the launcher's window while it runs: whether it was shown, and whether it was then
// hidden while the game still ran (before the launcher logged the script's end).
struct WindowWatch {
    std::atomic<bool> shown{false}, hiddenDuringGame{false}, done{false};
    void operator()(const std::string& display, const std::string& launcherLog) {
        while (!done) {
            const bool now = windowShown(display, "VarnokQX3");
            if (now) shown = true;
            if (!now && shown && !hiddenDuringGame) {
                const std::string log = fs::exists(launcherLog) ? readFile(launcherLog) : "";
                if (log.find(" game exit") == std::string::npos) hiddenDuringGame = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
};

TEST_F(LauncherFixture, InstallsTheClientAndStartsTheGame) {
    if (!canIsolate()) GTEST_SKIP() << "the game stand-in needs a PID namespace";
    // The run waits a second first, as a slow connection would: the window is pictured meanwhile.
    const std::string app = bundleCopy(t, feed.url(), 1, WineStandIn{});
    WindowWatch watch;
    const LauncherRun r = run(
        app, "",
        [&](pid_t) {
            std::thread w([&] { watch(x.display(), data + "/logs/launcher.log"); });
            // Ends when the launcher has: its log then tells how the game ended.
            for (int i = 0; i < 1200; ++i) {
                if (fs::exists(data + "/logs/launcher.log") &&
                    readFile(data + "/logs/launcher.log").find(" game exit") != std::string::npos)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            watch.done = true;
            w.join();
        },
        "", true);
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find(" start lang=de data=" + data + " arch=x86_64 version=0.3.0 app=" +
                         fs::canonical(app).string() + "\n"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(count(r.log, " updater exit 0\n"), 1u) << r.log;
    EXPECT_TRUE(hasSnapshot(r, "window")) << ::testing::PrintToString(r.snapshots);
    // The script ran with the launcher's contract, and its end ended the launcher without a word.
    EXPECT_EQ(readFile(data + "/logs/wine-launch.log"), "runtime up for mac\n");
    EXPECT_NE(r.log.find(" game exit 0\n"), std::string::npos) << r.log;
    EXPECT_FALSE(hasSnapshot(r, "dialog")) << ::testing::PrintToString(r.snapshots);
    // The window made way once the game had come up, while it ran.
    EXPECT_TRUE(watch.shown);
    EXPECT_TRUE(watch.hiddenDuringGame);

    // The client the launcher installed verifies on its own.
    const std::string client = data + "/prefix/drive_c/VarnokQX3";
    Outcome v = runUpdater({"verify", "--root", client, "--json"}, feed.caFile());
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.last()["serial"], 1);
}

// How the Wine runtime ends decides what the launcher does.
TEST_F(LauncherFixture, TheRuntimesEndDecidesHowTheLauncherEnds) {
    if (!canIsolate()) GTEST_SKIP() << "the game stand-in needs a PID namespace";
    const struct {
        const char* name;
        WineStandIn wine;
        const char* answers;
        const char* logLine;  // the launcher's last word on the game
        bool dialog;
    } cases[] = {
        {"status 1 is a normal end", {1, true, 2, 0}, "", " game exit 1\n", false},
        {"status 3 is reported", {3, true, 2, 0}, "1", " game exit 3\n", true},
        {"no game child: the script is waited for", {0, false, 3, 0}, "", " game exit 0\n", false},
        {"Wine stays busy after the game",
         {0, true, 2, 20},
         "",
         " game exit (Wine still busy with other processes of the prefix); launcher quits without waiting\n",
         false},
    };
    for (const auto& c : cases) {
        fs::remove_all(data + "/logs");
        fs::remove_all(snaps);
        fs::create_directories(snaps);
        TempDir here;
        const LauncherRun r = run(bundleCopy(here, feed.url(), 0, c.wine), c.answers, {}, "", true);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.log;
        EXPECT_EQ(count(r.log, " game exit"), 1u) << c.name << "\n" << r.log;
        EXPECT_NE(r.log.find(c.logLine), std::string::npos) << c.name << "\n" << r.log;
        EXPECT_EQ(hasSnapshot(r, "dialog"), c.dialog) << c.name << ::testing::PrintToString(r.snapshots);
    }
}

TEST_F(LauncherFixture, AFailingFeedAsksAndTheAnswerDecides) {
    const struct {
        const char* name;
        const char* answers;
        size_t runs;
    } cases[] = {
        {"retry, then quit", "0,2", 2},
        {"quit at once", "2", 1},
    };
    for (const auto& c : cases) {
        fs::remove_all(data);
        fs::remove_all(snaps);
        fs::create_directories(snaps);
        TempDir here;
        const std::string app = bundleCopy(here, "https://127.0.0.1:9/");  // nothing listens there
        const LauncherRun r = run(app, c.answers);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(count(r.log, " updater exit "), c.runs) << c.name << "\n" << r.log;
        EXPECT_EQ(count(r.log, " updater exit 0\n"), 0u) << c.name;
        EXPECT_EQ(r.log.find("test: stop before the game start"), std::string::npos) << c.name;
        EXPECT_TRUE(hasSnapshot(r, "dialog")) << c.name << ::testing::PrintToString(r.snapshots);
        EXPECT_TRUE(fs::exists(data + "/logs/updater.log")) << c.name;
    }
}

TEST_F(LauncherFixture, ClosingTheWindowBeforeTheGameEndsTheLauncher) {
    // Each prepare run waits 60 s first: the launcher is still working when its window closes.
    const std::string app = bundleCopy(t, feed.url(), 60);
    bool closed = false;
    const LauncherRun r = run(app, "", [&](pid_t) {
        for (int i = 0; i < 200 && !closed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            closed = closeWindowNamed(x.display(), "VarnokQX3");
        }
    });
    ASSERT_TRUE(closed) << r.log;
    EXPECT_EQ(r.status, 0) << r.log;
    // It ended on the close: the slow run never came to its end in the launcher's log.
    EXPECT_NE(r.log.find(" start lang=de"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find(" updater exit "), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("test: stop before the game start"), std::string::npos) << r.log;
}

TEST_F(LauncherFixture, ClosingTheWindowWhileProgressStreamsInEndsCleanly) {
    // The update reports progress without pause, so the background step is at work on the
    // launcher's objects at the moment the main loop ends; the process must end without it
    // touching what the end of main takes down (the sanitizer build reports any such use).
    const std::string app = bundleCopy(t, feed.url());
    const std::string updater = app + "/Contents/Resources/bin/varnok-update";
    // Like the real updater in JSON mode, it goes on when nobody reads its output any more.
    writeFile(updater, "#!/bin/sh\ncase \"$1\" in\n"
                       "  prepare) trap '' PIPE; echo $$ > '" + (t / "streaming") + "'; while :; do echo '{\"type\":\"progress\",\"stage\":\"download\",\"pct\":5,"
                       "\"done\":1000000,\"total\":9000000,\"label\":\"Lade\"}' 2>/dev/null; done ;;\n"
                       "  *) exec \"$(dirname \"$0\")/varnok-update.real\" \"$@\" ;;\nesac\n");
    ::chmod(updater.c_str(), 0755);
    bool closed = false;
    const LauncherRun r = run(app, "", [&](pid_t) {
        for (int i = 0; i < 200 && !closed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!windowShown(x.display(), "VarnokQX3")) continue;
            // Long enough for the stream to be under way.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            closed = closeWindowNamed(x.display(), "VarnokQX3");
        }
    });
    ASSERT_TRUE(closed) << r.log;
    ASSERT_TRUE(fs::exists(t / "streaming"));
    EXPECT_EQ(r.status, 0) << r.log;
    // The step saw at most its updater ended by the launcher (SIGTERM), and asked nothing after.
    const size_t exit = r.log.find(" updater exit ");
    if (exit != std::string::npos) {
        EXPECT_EQ(r.log.substr(exit, 18), " updater exit 143\n") << r.log;
    }
    EXPECT_EQ(r.log.find(" dialog: "), std::string::npos) << r.log;
    // The update the window showed ended with it: nothing goes on unseen.
    const pid_t streaming = std::stoi(readFile(t / "streaming"));
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(streaming, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!gone) ::kill(streaming, SIGKILL);
    EXPECT_TRUE(gone) << "the updater still ran after the launcher had ended";
}

TEST_F(LauncherFixture, WithoutADisplayItSaysWhyAndEnds) {
    const std::string app = bundleCopy(t, feed.url());
    const LauncherRun r = run(app, "", {}, ":4999");  // no server there
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.log.find(" cannot show the window: "), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find(" updater exit "), std::string::npos) << r.log;
}

// FIFOs in the places of the swap plan and of the declined-install marker: the launcher treats
// them as absent and goes on at once (it is killed after 30 s, which fails the test).
TEST_F(LauncherFixture, FifosInTheDataFolderDoNotHoldUpTheStart) {
    const std::string app = bundleCopy(t, feed.url());
    fs::create_directories(data + "/xplat");
    fs::create_directories(t / "Applications");
    for (const char* name : {"mac-swap.json", "self-install-declined.txt"}) {
        ASSERT_EQ(::mkfifo((data + "/xplat/" + name).c_str(), 0600), 0) << name;
    }
    extraEnv["VARNOK_TEST_INSTALL_DIR"] = t / "Applications";
    killAfter = std::chrono::seconds(30);
    const LauncherRun r = run(app, "1");  // the install offer: not now
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find(" self-install declined for "), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(" test: stop before the game start\n"), std::string::npos) << r.log;
}

TEST_F(LauncherFixture, HelperModeIsRecognisedAndNeedsAStagedPlan) {
    const std::string app = bundleCopy(t, feed.url());
    RunOptions o;
    o.env = {{"DISPLAY", x.display()}, {"VARNOK_DATA_DIR", data}};
    o.captureStderr = true;
    o.killAfter = std::chrono::seconds(60);
    const std::string plan = data + "/xplat/mac-swap.json";
    const RunResult helper = runProgram({app + "/Contents/MacOS/VarnokQX3", "--varnok-swap", plan}, o);
    EXPECT_EQ(helper.exitCode, 2);
    EXPECT_TRUE(helper.err.ends_with(" no staged plan in " + plan + "\n")) << helper.err;
    const std::string log = readFile(data + "/logs/launcher.log");
    EXPECT_NE(log.find(" swap helper: no staged plan in " + plan + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(" start lang="), std::string::npos) << log;
}

}  // namespace
}  // namespace varnok::testing
