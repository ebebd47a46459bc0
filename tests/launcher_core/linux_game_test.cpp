// The Linux game start against a stand-in wine (a shell script given as the loader) and a scripted
// platform: the prefix set-up and when it runs, what the set-up and the game get, started(), the
// ends of a game and a loader that cannot start. The stand-in runs with the client's name in its
// command line, so every run happens in a PID namespace of its own.
#include "core/linux_game.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "fake_platform.h"
#include "support/pid_namespace.h"
#include "support/tempdir.h"

namespace varnok::launcher {
namespace {

using testing::FakePlatform;
using varnok::testing::readFile;
using varnok::testing::TempDir;
using varnok::testing::writeFile;
using namespace std::chrono_literals;

// The stand-in wine: notes each call (its arguments, working folder and the variables that
// matter) in calls.txt and writes to both output streams. wineboot --init ends with BOOT_STATUS;
// the game acts as GAME_ACTS says: a status, "sleep N" or "kill".
const char* kStandInWine = R"sh(#!/bin/sh
here=$(dirname "$0")
printf '%s|cwd=%s|prefix=%s|display=%s|wayland=%s|overrides=%s|debug=%s\n' "$*" "$(pwd)" "$WINEPREFIX" \
    "${DISPLAY-unset}" "${WAYLAND_DISPLAY-unset}" "${WINEDLLOVERRIDES-unset}" "${WINEDEBUG-unset}" >> "$here/calls.txt"
echo "out: $1"
echo "err: $1" >&2
case $1 in
    wineboot) [ "$2" = --init ] && exit "${BOOT_STATUS:-0}"; exit 0 ;;
esac
acts=${GAME_ACTS:-0}
case $acts in
    kill) kill -9 $$ ;;
    sleep*) sleep "${acts#sleep }"; exit 0 ;;
    *) exit "$acts" ;;
esac
)sh";

LinuxGameConfig fastConfig() {
    LinuxGameConfig c;
    c.watchInterval = 10ms;
    c.hideDelay = 30ms;
    return c;
}

struct LinuxGameFixture {
    TempDir t;
    FakePlatform platform;
    Settings settings;
    Texts texts{"en"};
    std::optional<Log> log;
    std::optional<UI> ui;
    WineRuntime wine;
    LinuxGameConfig config = fastConfig();
    std::atomic<int> startedCalls{0};

    LinuxGameFixture() {
        settings.dataDir = t / "data";
        settings.logsDir = settings.dataDir + "/logs";
        settings.clientDir = settings.dataDir + "/prefix/drive_c/VarnokQX3";
        settings.env = {{"PATH", "/usr/bin:/bin"}, {"DISPLAY", ":5"}, {"WAYLAND_DISPLAY", "wayland-1"}};
        std::filesystem::create_directories(settings.clientDir);
        wine.loader = t / "wine/bin/wine";
        writeFile(wine.loader, kStandInWine);
        ::chmod(wine.loader.c_str(), 0755);
        wine.server = t / "wine/bin/wineserver";
        writeFile(wine.server, "#!/bin/sh\necho \"server $*\" >> \"$(dirname \"$0\")/calls.txt\"\n");
        ::chmod(wine.server.c_str(), 0755);
        log.emplace(settings.logsDir);
        ui.emplace(platform, platform, settings);
    }
    GameEnd run() {
        return LinuxGameStart(platform, settings, texts, *ui, *log, wine, config).run([this] { ++startedCalls; });
    }
    // The calls to the stand-ins, each reduced to its arguments; "" when there were none.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        const std::string path = t / "wine/bin/calls.txt";
        if (!varnok::testing::exists(path)) return out;
        std::istringstream in(readFile(path));
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find('|')));
        return out;
    }
    std::string callLine(const std::string& args) {
        std::istringstream in(readFile(t / "wine/bin/calls.txt"));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(args + "|")) return line;
        return "";
    }
    std::vector<std::string> statusTexts() {
        std::vector<std::string> out;
        for (const auto& s : platform.statuses) out.push_back(s.text);
        return out;
    }
    bool hidden() {
        const auto e = platform.eventsNow();
        return std::find(e.begin(), e.end(), "hide") != e.end();
    }
};

// Runs the body in a PID namespace of its own; its failures fail the test.
void isolated(const std::function<void()>& body) {
    const int r = varnok::testing::inPidNamespace([&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (r < 0) GTEST_SKIP() << "no PID namespaces here";
    EXPECT_EQ(r, 0) << "failures inside the namespace, printed above";
}

TEST(LinuxGameStart, ThePrefixIsSetUpOnceWithoutADisplayThenTheGameRunsInTheClientFolder) {
    isolated([] {
        LinuxGameFixture f;
        const std::string prefix = f.settings.dataDir + "/prefix";
        const std::string exe = f.settings.clientDir + "/VarnokQX3.exe";
        EXPECT_EQ(f.run(), GameEnd::normal);
        EXPECT_EQ(f.calls(), (std::vector<std::string>{"wineboot --init", "wineboot --shutdown", "server -w", exe}));
        EXPECT_EQ(f.statusTexts(), (std::vector<std::string>{"prefix_setup", "starting"}));
        // No display for the set-up, so no window of Wine's; no offer of Mono or Gecko.
        EXPECT_EQ(f.callLine("wineboot --init"), "wineboot --init|cwd=" + f.settings.dataDir + "|prefix=" + prefix +
                                                     "|display=unset|wayland=unset|overrides=mscoree,mshtml=|debug=-all");
        // The game gets the player's display and runs in the client folder.
        EXPECT_EQ(f.callLine(exe), exe + "|cwd=" + f.settings.clientDir + "|prefix=" + prefix +
                                       "|display=:5|wayland=wayland-1|overrides=unset|debug=-all");
        EXPECT_EQ(readFile(f.settings.logsDir + "/wine-setup.log"),
                  "out: wineboot\nerr: wineboot\nout: wineboot\nerr: wineboot\n");
        EXPECT_EQ(readFile(f.settings.logsDir + "/wine-launch.log"), "out: " + exe + "\nerr: " + exe + "\n");

        // The next start finds the prefix set up; the game's log is a fresh one.
        f.platform.statuses.clear();
        f.settings.env["WINEDEBUG"] = "+loaddll";  // the player's own choice stands
        EXPECT_EQ(f.run(), GameEnd::normal);
        EXPECT_EQ(f.calls(),
                  (std::vector<std::string>{"wineboot --init", "wineboot --shutdown", "server -w", exe, exe}));
        EXPECT_EQ(f.statusTexts(), std::vector<std::string>{"starting"});
        EXPECT_EQ(readFile(f.settings.logsDir + "/wine-launch.log"), "out: " + exe + "\nerr: " + exe + "\n");
        EXPECT_TRUE(f.platform.alerts.empty());
    });
}

// A set-up that fails leaves the prefix unmarked: no game, a dialog naming the set-up's log, and
// the next start tries again.
TEST(LinuxGameStart, AFailedSetUpStartsNoGameAndIsTriedAgain) {
    isolated([] {
        for (const int answer : {0, 1}) {
            LinuxGameFixture f;
            f.settings.env["BOOT_STATUS"] = "3";
            f.platform.answers = {answer};
            EXPECT_EQ(f.run(), GameEnd::notStarted);
            f.settings.env.erase("BOOT_STATUS");
            EXPECT_EQ(f.calls(), std::vector<std::string>{"wineboot --init"});
            ASSERT_EQ(f.platform.alerts.size(), 1u);
            EXPECT_EQ(f.platform.alerts[0].text, f.texts.T("err_other") + "\n" + f.settings.logsDir + "/wine-setup.log");
            EXPECT_EQ(f.platform.alerts[0].buttons, (std::vector<std::string>{f.texts.T("btn_logs"), f.texts.T("btn_quit")}));
            EXPECT_EQ(f.platform.opened, answer == 0 ? std::vector<std::string>{f.settings.logsDir} : std::vector<std::string>{});
            EXPECT_EQ(f.platform.terminated, 0) << "the sequence quits, not the game start";

            EXPECT_EQ(f.run(), GameEnd::normal);
            EXPECT_EQ(f.calls().at(1), "wineboot --init");
        }
    });
}

TEST(LinuxGameStart, HowTheGameEnds) {
    isolated([] {
        const struct {
            const char* name;
            const char* acts;
            std::deque<int> answers;
            GameEnd end;
            bool opensLogs;
            const char* logLine;
        } cases[] = {
            {"status 0", "0", {}, GameEnd::normal, false, " game exit 0\n"},
            {"status 1", "1", {1}, GameEnd::abnormal, false, " game exit 1\n"},
            {"status 5, logs chosen", "5", {0}, GameEnd::abnormal, true, " game exit 5\n"},
            {"killed", "kill", {1}, GameEnd::abnormal, false, " game exit 137\n"},
        };
        for (const auto& c : cases) {
            LinuxGameFixture f;
            writeFile(f.settings.dataDir + "/prefix/" + kPrefixMarker, "");
            f.platform.answers = c.answers;
            f.settings.env["GAME_ACTS"] = c.acts;
            EXPECT_EQ(f.run(), c.end) << c.name;
            EXPECT_NE(readFile(f.log->path()).find(c.logLine), std::string::npos) << c.name << readFile(f.log->path());
            const bool abnormal = c.end == GameEnd::abnormal;
            ASSERT_EQ(f.platform.alerts.size(), abnormal ? 1u : 0u) << c.name;
            if (abnormal) {
                EXPECT_EQ(f.platform.alerts[0].text, "err_game_exit\n" + f.settings.logsDir + "/wine-launch.log") << c.name;
                EXPECT_EQ(f.platform.alerts[0].buttons,
                          (std::vector<std::string>{f.texts.T("btn_logs"), f.texts.T("btn_quit")}));
            }
            EXPECT_EQ(f.platform.opened.size(), c.opensLogs ? 1u : 0u) << c.name;
            EXPECT_TRUE(f.ui->gameStarted) << c.name;
            EXPECT_EQ(f.platform.terminated, 0) << c.name;
        }
    });
}

// started() and the hidden window follow the client's showing up in the process table, by the
// updater's rule for what a client is.
TEST(LinuxGameStart, StartedOnceTheClientShows) {
    isolated([] {
        const struct {
            const char* name;
            std::vector<std::string> commandLines;
            bool shows;
        } cases[] = {
            {"the client", {"/bin/sh", "C:\\VarnokQX3\\VarnokQX3.exe"}, true},
            {"no client", {"/bin/sh", "wineserver"}, false},
            {"the name glued to another word", {"wine /c/myvarnokqx3.exe"}, false},
            {"the updater naming the client", {"/opt/varnok-update prepare --root C:/VarnokQX3.exe"}, false},
        };
        for (const auto& c : cases) {
            LinuxGameFixture f;
            writeFile(f.settings.dataDir + "/prefix/" + kPrefixMarker, "");
            int pid = 9000;
            for (const auto& line : c.commandLines) f.platform.processes[++pid] = {"/usr/bin/any", 1, true, true, line};
            f.settings.env["GAME_ACTS"] = "sleep 0.5";
            EXPECT_EQ(f.run(), GameEnd::normal) << c.name;
            EXPECT_EQ(f.startedCalls, c.shows ? 1 : 0) << c.name;
            EXPECT_EQ(f.hidden(), c.shows) << c.name;
        }
    });
}

TEST(LinuxGameStart, ALoaderThatCannotStart) {
    isolated([] {
        for (const bool setUp : {false, true}) {
            LinuxGameFixture f;
            if (setUp) writeFile(f.settings.dataDir + "/prefix/" + kPrefixMarker, "");
            ::chmod(f.wine.loader.c_str(), 0644);
            f.platform.answers = {1};
            EXPECT_EQ(f.run(), GameEnd::notStarted) << setUp;
            ASSERT_EQ(f.platform.alerts.size(), 1u) << setUp;
            const std::string& text = f.platform.alerts[0].text;
            if (setUp) {
                // The reason is in the dialog and in the log the dialog names.
                EXPECT_TRUE(text.starts_with(f.texts.T("err_other") + " " + f.wine.loader)) << text;
                EXPECT_TRUE(text.ends_with("\n" + f.log->path())) << text;
                EXPECT_NE(readFile(f.log->path()).find(" game start failed: " + f.wine.loader), std::string::npos);
            } else {
                EXPECT_EQ(text, f.texts.T("err_other") + "\n" + f.settings.logsDir + "/wine-setup.log");
                EXPECT_FALSE(varnok::testing::exists(f.settings.dataDir + "/prefix/" + kPrefixMarker));
            }
            EXPECT_FALSE(f.ui->gameStarted) << setUp;
            EXPECT_EQ(f.startedCalls, 0);
        }
    });
}

}  // namespace
}  // namespace varnok::launcher
