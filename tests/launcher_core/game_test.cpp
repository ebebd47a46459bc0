// The game's steps against a scripted platform and a real runtime script: the environment
// contract, the three ends of a game, the Wine-busy rule, the window watcher, and the Rosetta
// dialog path. Waits are shortened; no stand-in here ever names the game's Windows program in a
// command line, so no updater on the machine takes it for a running client.
#include "core/game.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "child_checks.h"
#include "fake_platform.h"
#include "support/tempdir.h"

namespace varnok::launcher {
namespace {

using testing::FakePlatform;
using varnok::testing::readFile;
using varnok::testing::TempDir;
using varnok::testing::writeFile;
using namespace std::chrono_literals;

constexpr const char* kGamePath = "/app/Contents/Resources/wine/lib/wine/x86_64-unix/VarnokQX3";

GameConfig fastConfig() {
    GameConfig c;
    c.rosettaInterval = 5ms;
    c.watchInterval = 10ms;
    c.wineBusyGrace = 200ms;
    c.windowInterval = 10ms;
    c.hideDelay = 30ms;
    return c;
}

void writeExecutable(const std::string& path, const std::string& text) {
    writeFile(path, text);
    ::chmod(path.c_str(), 0755);
}

struct GameFixture {
    TempDir t;
    FakePlatform platform;
    Settings settings;
    Texts texts{"en"};
    std::optional<Log> log;
    std::optional<UI> ui;
    GameConfig config = fastConfig();

    GameFixture() {
        settings.res = t / "app/Contents/Resources";
        settings.updater = settings.res + "/bin/varnok-update";
        settings.dataDir = t / "data";
        settings.logsDir = settings.dataDir + "/logs";
        settings.env = {{"HOME", "/home/player"}, {"PATH", "/opt/bin"}, {"VARNOK_MAC_PICKUP_SCANCODE", "99"}};
        log.emplace(settings.logsDir);
        ui.emplace(platform, platform, settings);
    }
    void script(const std::string& body) { writeFile(settings.res + "/share/varnok-wine.sh", body); }
    void markSetUp() { writeFile(settings.dataDir + "/prefix/.varnok-runtime", ""); }
    GameStart game() { return GameStart(platform, settings, texts, *ui, *log, config); }
    std::string logText() { return varnok::testing::exists(log->path()) ? readFile(log->path()) : ""; }
};

TEST(WineEnvironment, TheContractOnACopyOfTheLaunchersOwn) {
    Settings s;
    s.res = "/A/VarnokQX3.app/Contents/Resources";
    s.dataDir = "/D";
    s.env = {{"HOME", "/h"}, {"PATH", "/opt/bin"}, {"VARNOK_MAC_PICKUP_SCANCODE", "99"}, {"VARNOK_PLATFORM", "x"}};
    for (const auto& code : {std::optional<std::string>{}, std::optional<std::string>{"86"}}) {
        const Environment env = wineEnvironment(s, code);
        EXPECT_EQ(env.at("HOME"), "/h");
        EXPECT_EQ(env.at("VARNOK_DATA_DIR"), "/D");
        EXPECT_EQ(env.at("VARNOK_WINE_DIR"), "/A/VarnokQX3.app/Contents/Resources/wine");
        EXPECT_EQ(env.at("VARNOK_RES_DIR"), "/A/VarnokQX3.app/Contents/Resources/share");
        EXPECT_EQ(env.at("VARNOK_PLATFORM"), "mac");
        EXPECT_EQ(env.at("PATH"), "/usr/bin:/bin:/usr/sbin:/sbin");
        // The inherited value never passes; only the keyboard check sets one.
        EXPECT_EQ(env.contains("VARNOK_MAC_PICKUP_SCANCODE"), code.has_value());
        if (code) {
            EXPECT_EQ(env.at("VARNOK_MAC_PICKUP_SCANCODE"), "86");
        }
    }
    EXPECT_EQ(s.env.at("VARNOK_MAC_PICKUP_SCANCODE"), "99");  // the launcher's own stays
}

TEST(StartGame, TheScriptGetsTheContractAndItsErrorOutputGoesToAFreshLog) {
    GameFixture f;
    writeFile(f.settings.logsDir + "/wine-launch.log", "from an earlier start\n");
    f.script("env > \"$VARNOK_DATA_DIR/env.txt\"\nout=$(readlink /proc/$$/fd/1)\necho \"$out\" > \"$VARNOK_DATA_DIR/stdout.txt\"\n"
             "echo \"args: $0 $*\" >&2\necho on-stdout\nexit 0\n");
    f.game().startGame();
    const std::string env = readFile(f.settings.dataDir + "/env.txt");
    EXPECT_NE(env.find("VARNOK_PLATFORM=mac\n"), std::string::npos) << env;
    EXPECT_NE(env.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << env;
    EXPECT_NE(env.find("HOME=/home/player\n"), std::string::npos) << env;
    EXPECT_NE(env.find("VARNOK_WINE_DIR=" + f.settings.res + "/wine\n"), std::string::npos) << env;
    // Linux has no keyboard fix: the inherited value is gone and none comes in its place.
    EXPECT_EQ(env.find("VARNOK_MAC_PICKUP_SCANCODE"), std::string::npos) << env;
    EXPECT_EQ(readFile(f.settings.dataDir + "/stdout.txt"), "/dev/null\n");
    EXPECT_EQ(readFile(f.settings.logsDir + "/wine-launch.log"),
              "args: " + f.settings.res + "/share/varnok-wine.sh run\n");
    EXPECT_TRUE(f.ui->gameStarted);
    const auto events = f.platform.eventsNow();
    EXPECT_NE(std::find(events.begin(), events.end(), "hold off: VarnokQX3 is running"), events.end());
}

// A link at the log's place, to a file outside or to none: the start writes a fresh file of its
// own there and leaves the link's target as it was.
TEST(StartGame, AWineLogThatIsALinkIsReplacedNotFollowed) {
    for (const bool targetExists : {true, false}) {
        GameFixture f;
        const testing::LinkedLog link(f.settings.logsDir + "/wine-launch.log", f.t / "outside.txt", targetExists);
        f.script("echo 'from the script' >&2\nexit 0\n");
        f.game().startGame();
        link.expectReplaced("from the script\n", targetExists ? "to a file" : "to none");
    }
}

// An environment the system refuses (one variable over the kernel's limit for a single string)
// keeps the script from starting: the dialog's text points to the log, so it names it, and the
// log holds the reason.
TEST(StartGame, AScriptThatCannotStartNamesTheLog) {
    GameFixture f;
    f.settings.env["VARNOK_TOO_BIG"] = std::string(300000, 'x');
    f.script("exit 0\n");
    f.game().startGame();
    ASSERT_EQ(f.platform.alerts.size(), 1u);
    const std::string& text = f.platform.alerts[0].text;
    EXPECT_TRUE(text.starts_with(f.texts.T("err_other") + " /bin/sh: ")) << text;
    EXPECT_TRUE(text.ends_with("\n" + f.log->path())) << text;
    EXPECT_EQ(f.platform.alerts[0].buttons, std::vector<std::string>{f.texts.T("btn_quit")});
    EXPECT_NE(f.logText().find(" game start failed: /bin/sh: "), std::string::npos) << f.logText();
    EXPECT_EQ(f.platform.terminated, 1);
}

TEST(StartGame, AScanCodeFromTheKeyboardCheckReachesTheScript) {
    GameFixture f;
    f.platform.scanCode = "86";
    f.script("echo \"$VARNOK_MAC_PICKUP_SCANCODE\" > \"$VARNOK_DATA_DIR/code.txt\"\n");
    f.game().startGame();
    EXPECT_EQ(readFile(f.settings.dataDir + "/code.txt"), "86\n");
}

TEST(StartGame, TheStatusLineSaysWhetherThePrefixIsSetUp) {
    for (bool setUp : {false, true}) {
        GameFixture f;
        if (setUp) f.markSetUp();
        f.script("exit 0\n");
        f.game().startGame();
        ASSERT_FALSE(f.platform.statuses.empty());
        EXPECT_EQ(f.platform.statuses.front().text, setUp ? "starting" : "prefix_setup");
        EXPECT_FALSE(f.platform.statuses.front().value) << "the bar spins";
    }
}

// How the script ends, and what the launcher does about it.
TEST(StartGame, NormalEndsQuitAbnormalEndsAskFirst) {
    const struct {
        const char* name;
        int status;
        std::deque<int> answers;
        bool dialog;
        bool opensLogs;
    } cases[] = {
        {"status 0", 0, {}, false, false},
        {"status 1", 1, {}, false, false},
        {"status 3, logs chosen", 3, {0}, true, true},
        {"status 3, quit chosen", 3, {1}, true, false},
        {"ended by a signal", -9, {1}, true, false},
    };
    for (const auto& c : cases) {
        GameFixture f;
        f.platform.answers = c.answers;
        f.script(c.status < 0 ? "kill -9 $$\n" : "sleep 0.1\nexit " + std::to_string(c.status) + "\n");
        f.game().startGame();
        const std::string expectStatus = std::to_string(c.status < 0 ? 128 - c.status : c.status);
        EXPECT_NE(f.logText().find(" game exit " + expectStatus + "\n"), std::string::npos) << c.name << f.logText();
        ASSERT_EQ(f.platform.alerts.size(), c.dialog ? 1u : 0u) << c.name;
        if (c.dialog) {
            EXPECT_EQ(f.platform.alerts[0].text, "err_game_exit\n" + f.settings.logsDir + "/game.log") << c.name;
            EXPECT_EQ(f.platform.alerts[0].buttons, (std::vector<std::string>{f.texts.T("btn_logs"), f.texts.T("btn_quit")})) << c.name;
            EXPECT_EQ(f.platform.alerts[0].style, AlertStyle::warning);
            // The application is a regular one again before it asks.
            const auto events = f.platform.eventsNow();
            EXPECT_NE(std::find(events.begin(), events.end(), "regular"), events.end()) << c.name;
        }
        EXPECT_EQ(f.platform.opened.size(), c.opensLogs ? 1u : 0u) << c.name;
        EXPECT_EQ(f.platform.terminated, 1) << c.name;
    }
}

// The process watch on a script that outlives what it started.
TEST(StartGame, WineBusyRuleAppliesOnlyToTheGameProcess) {
    const struct {
        const char* name;
        std::string childPath;
        bool quitsEarly;
    } cases[] = {
        {"the game ends, Wine stays", kGamePath, true},
        {"only other Wine programs", "/app/Contents/Resources/wine/bin/wineserver", false},
        {"a look-alike path", std::string(kGamePath) + ".bak", false},
    };
    for (const auto& c : cases) {
        GameFixture f;
        // The script runs well past the grace, then ends normally.
        f.script("sleep 1.5\nexit 0\n");
        f.platform.processes[4242] = {c.childPath, 0};
        f.platform.childrenOfReal = [](int) { return std::vector<int>{4241, 4242}; };
        f.platform.processes[4241] = {"", 0};  // a child whose path cannot be read
        // The game is seen once, then it is gone.
        int asked = 0;
        f.platform.aliveOverride = [&](int pid) { return pid == 4242 && asked++ < 1; };
        f.game().startGame();
        const std::string log = f.logText();
        const bool busyLine = log.find(" game exit (Wine still busy with other processes of the prefix); launcher "
                                       "quits without waiting\n") != std::string::npos;
        EXPECT_EQ(busyLine, c.quitsEarly) << c.name << log;
        EXPECT_EQ(log.find(" game exit 0\n") != std::string::npos, !c.quitsEarly) << c.name << log;
        EXPECT_EQ(f.platform.terminated, 1) << c.name;
        ASSERT_FALSE(f.platform.askedChildrenOf.empty());
        const int script = f.platform.askedChildrenOf.front();
        if (c.quitsEarly) {
            // The launcher left without waiting: the script still runs.
            EXPECT_EQ(::kill(script, 0), 0) << c.name;
            // The game process, once found, is never searched again.
            EXPECT_EQ(f.platform.askedChildrenOf.size(), 1u) << c.name;
        }
        ::kill(script, SIGKILL);
        ::waitpid(script, nullptr, 0);
    }
}

TEST(StartGame, TheWindowHidesOnlyOnceTheGameShowsInASetUpPrefix) {
    const struct {
        const char* name;
        bool setUp;
        std::vector<std::string> commandLines;  // of the other processes on the machine
        bool hides;
    } cases[] = {
        {"game shows, prefix set up", true, {"/bin/sh", "C:\\GAMES\\VARNOKQX3.EXE -nosplash"}, true},
        {"game shows, prefix not set up", false, {"C:\\VarnokQX3\\varnokqx3.exe"}, false},
        {"no game in the list", true, {"/bin/sh", "wineserver"}, false},
        // The updater's rule for what a client is, not any mention of the name.
        {"the name glued to another word", true, {"/bin/sh", "wine /c/myvarnokqx3.exe"}, false},
        {"the updater's own command names the client", true,
         {"/opt/varnok/varnok-update prepare --root C:/VarnokQX3.exe"}, false},
        {"the client under its other name", true, {"wine C:\\Games\\TORMEL.exe"}, true},
    };
    for (const auto& c : cases) {
        GameFixture f;
        if (c.setUp) f.markSetUp();
        int pid = 9000;
        for (const auto& line : c.commandLines) f.platform.processes[++pid] = {"/usr/bin/any", 1, true, true, line};
        f.script("sleep 1\nexit 0\n");
        f.game().startGame();
        const auto events = f.platform.eventsNow();
        const auto hide = std::find(events.begin(), events.end(), "hide");
        EXPECT_EQ(hide != events.end(), c.hides) << c.name;
        if (c.hides) {
            ASSERT_NE(hide + 1, events.end());
            EXPECT_EQ(*(hide + 1), "accessory") << c.name;
        } else {
            EXPECT_EQ(std::find(events.begin(), events.end(), "accessory"), events.end()) << c.name;
        }
    }
}

TEST(StartGame, TheWatcherNeverHidesAfterTheScriptEnded) {
    // The script is over before the hide delay has passed: an abnormal end asks with the window as
    // it is, and nothing hides it afterwards.
    GameFixture f;
    f.markSetUp();
    f.config.hideDelay = 5s;
    f.platform.processes[9001] = {"/usr/bin/any", 1, true, true, "c:/varnokqx3.exe"};
    f.platform.answers = {1};
    f.script("sleep 0.3\nexit 5\n");
    f.game().startGame();
    ASSERT_EQ(f.platform.alerts.size(), 1u);
    const auto events = f.platform.eventsNow();
    EXPECT_EQ(std::find(events.begin(), events.end(), "hide"), events.end());
}

// Rosetta: nothing on Intel, one test where it runs, the dialog and the wait where it is missing.
TEST(EnsureRosetta, AsksInstallsAndWaits) {
    const struct {
        const char* name;
        bool appleSilicon;
        int worksFromRun;  // the arch stand-in succeeds from this run on (0: never)
        std::deque<int> answers;
        bool result;
        int archRuns;
        std::vector<std::string> alerts;
        const char* logLines;
    } cases[] = {
        {"intel", false, 1, {}, true, 0, {}, ""},
        {"rosetta present", true, 1, {}, true, 1, {}, ""},
        {"installed after agreeing", true, 4, {0}, true, 4, {"rosetta_needed"}, "rosetta missing|rosetta installed|"},
        {"player quits", true, 0, {1}, false, 1, {"rosetta_needed"}, "rosetta missing|"},
        {"never installed", true, 0, {0}, false, 1 + 5, {"rosetta_needed", "rosetta_missing"}, "rosetta missing|"},
    };
    for (const auto& c : cases) {
        GameFixture f;
        f.platform.appleSilicon = c.appleSilicon;
        f.platform.answers = c.answers;
        f.config.rosettaTests = 5;
        f.config.arch = f.t / "arch";
        const std::string runs = f.t / "runs";
        writeExecutable(f.config.arch,
                        "#!/bin/sh\n[ \"$*\" = \"-x86_64 " + f.settings.updater + " version\" ] || exit 9\n"
                        "n=$(( $(cat " + runs + " 2>/dev/null || echo 0) + 1 ))\necho $n > " + runs + "\n"
                        "[ " + std::to_string(c.worksFromRun) + " -gt 0 ] && [ $n -ge " +
                            std::to_string(c.worksFromRun) + " ]\n");
        EXPECT_EQ(f.game().ensureRosetta(), c.result) << c.name;
        EXPECT_EQ(varnok::testing::exists(runs) ? std::stoi(readFile(runs)) : 0, c.archRuns) << c.name;
        std::vector<std::string> alerts;
        for (const auto& a : f.platform.alerts) alerts.push_back(a.text);
        EXPECT_EQ(alerts, c.alerts) << c.name;
        if (!f.platform.alerts.empty()) {
            EXPECT_EQ(f.platform.alerts[0].buttons, (std::vector<std::string>{"btn_install", f.texts.T("btn_quit")}));
            EXPECT_EQ(f.platform.alerts[0].style, AlertStyle::informational);
        }
        std::string lines;
        for (const char* l : {"rosetta missing", "rosetta installed"})
            if (f.logText().find(std::string(" ") + l + "\n") != std::string::npos) lines += std::string(l) + "|";
        EXPECT_EQ(lines, c.logLines) << c.name;
        // The helper app is opened exactly when the player agreed.
        const auto events = f.platform.eventsNow();
        const bool opened =
            std::find(events.begin(), events.end(), "open " + f.settings.res + "/RosettaCheck.app") != events.end();
        EXPECT_EQ(opened, !c.answers.empty() && c.answers.front() == 0) << c.name;
    }
}

}  // namespace
}  // namespace varnok::launcher
