// The launch sequence: the notice first and once, the launcher's own install and update before
// the client update, the update repeated on retry, the test stop, and every end an orderly quit.
#include "core/launch_sequence.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "support/tempdir.h"

namespace varnok::launcher {
namespace {

using testing::FakePlatform;
using varnok::testing::readFile;
using varnok::testing::TempDir;
using varnok::testing::writeFile;

struct SequenceFixture {
    TempDir t;
    FakePlatform platform;
    std::optional<LaunchSequence> seq;

    // An updater that fails the first `failures` runs, then succeeds; its package check prints
    // `check` (by default: nothing newer offered).
    explicit SequenceFixture(int failures, Environment env = {},
                             const std::string& check = R"({"type":"xplat","update":false,"required":false})",
                             const std::function<void(Settings&)>& adjust = {}) {
        Settings s;
        s.env = std::move(env);
        s.dataDir = t / "data";
        s.clientDir = s.dataDir + "/prefix/drive_c/VarnokQX3";
        s.logsDir = s.dataDir + "/logs";
        s.lang = "en";
        s.updater = t / "varnok-update";
        writeFile(t / "check.json", check + "\n");
        writeFile(s.updater, "#!/bin/sh\n[ \"$1\" = xplat-check ] && exec cat " + (t / "check.json") +
                                 "\nn=$(cat " + (t / "runs") + " 2>/dev/null || echo 0)\necho $((n+1)) > " +
                                 (t / "runs") + "\n[ \"$n\" -ge " + std::to_string(failures) +
                                 " ] || { echo '{\"type\":\"error\",\"kind\":\"network\",\"user\":\"offline\"}'; "
                                 "exit 3; }\n");
        ::chmod(s.updater.c_str(), 0755);
        // The Wine runtime ends at once, normally.
        s.res = t / "Resources";
        writeFile(s.res + "/share/varnok-wine.sh", "exit 0\n");
        if (adjust) adjust(s);
        seq.emplace(platform, std::move(s));
        seq->gameConfig.watchInterval = std::chrono::milliseconds(10);
        seq->gameConfig.windowInterval = std::chrono::milliseconds(10);
    }
    std::string logText() { return readFile(seq->log().path()); }
    int runs() { return varnok::testing::exists(t / "runs") ? std::stoi(readFile(t / "runs")) : 0; }
};

TEST(LaunchSequence, NoticeFirstAndOnlyOnce) {
    SequenceFixture f(0);
    f.seq->ui().notice = "Updated to 1.3.0";
    f.seq->flow();
    ASSERT_EQ(f.platform.alerts.size(), 1u);
    EXPECT_EQ(f.platform.alerts[0].text, "Updated to 1.3.0");
    EXPECT_EQ(f.platform.alerts[0].buttons, std::vector<std::string>{"btn_continue"});
    EXPECT_EQ(f.platform.alerts[0].style, AlertStyle::informational);
    EXPECT_FALSE(f.seq->ui().notice);
    EXPECT_EQ(f.runs(), 1);
    // No test stop set: the game start ends the sequence.
    EXPECT_NE(f.logText().find(" game exit 0\n"), std::string::npos);
    EXPECT_EQ(f.platform.terminated, 1);
}

TEST(LaunchSequence, RetryRunsTheUpdateAgainOtherAnswersQuit) {
    const struct {
        const char* name;
        int failures;
        std::deque<int> answers;
        int runs;
        bool reachedGame;
    } cases[] = {
        {"two retries then ready", 2, {0, 0}, 3, true},
        {"retry, then quit", 2, {0, 2}, 2, false},
        {"open logs ends", 1, {1}, 1, false},
    };
    for (const auto& c : cases) {
        SequenceFixture f(c.failures);
        f.platform.answers = c.answers;
        f.seq->flow();
        EXPECT_EQ(f.runs(), c.runs) << c.name;
        EXPECT_EQ(f.logText().find(" game exit ") != std::string::npos, c.reachedGame) << c.name;
        EXPECT_EQ(f.platform.terminated, 1) << c.name;
    }
}

TEST(LaunchSequence, TheOwnInstallAndUpdateComeBeforeTheClientUpdateAndCanEndTheLaunch) {
    // Not in the install folder and nothing there: the install offer comes first; "Not now" goes
    // on to the package check, which finds this version unsupported with nothing to install.
    SequenceFixture f(0, {}, R"({"type":"xplat","current":"1.0.0","update":false,"required":true})",
                      [&](Settings& s) {
                          s.appBundle = s.dataDir + "/Downloads/VarnokQX3.app";
                          s.appVersion = "1.0.0";
                          s.installDir = s.dataDir + "/Applications";
                          s.installTarget = s.installDir + "/VarnokQX3.app";
                          s.xplatDir = s.dataDir + "/xplat";
                      });
    writeFile(f.t / "data/Applications/.keep", "");
    f.platform.answers = {1};
    f.seq->flow();
    ASSERT_EQ(f.platform.alerts.size(), 2u);
    EXPECT_EQ(f.platform.alerts[0].text, "mac_install_offer");
    EXPECT_EQ(f.platform.alerts[1].text, "xplat_required_manual");
    EXPECT_EQ(f.runs(), 0) << "no client update after the package check ended the launch";
    EXPECT_EQ(f.logText().find(" game exit "), std::string::npos);
    EXPECT_EQ(f.platform.terminated, 1);
}

TEST(LaunchSequence, TestStopOnlyForTheValueOne) {
    for (const auto& [value, stops] : {std::pair{"1", true}, std::pair{"true", false}, std::pair{"", false}}) {
        SequenceFixture f(0, {{"VARNOK_TEST_STOP_BEFORE_GAME", value}});
        // Apple silicon with Rosetta present: the Rosetta step runs its one test.
        f.platform.appleSilicon = true;
        f.seq->gameConfig.arch = f.t / "arch";
        writeFile(f.seq->gameConfig.arch, "#!/bin/sh\ntouch " + (f.t / "rosetta-tested") + "\n");
        ::chmod(f.seq->gameConfig.arch.c_str(), 0755);
        f.seq->flow();
        const std::string log = f.logText();
        EXPECT_EQ(log.find("test: stop before the game start") != std::string::npos, stops) << value;
        EXPECT_EQ(log.find(" game exit ") != std::string::npos, !stops) << value;
        // The stop comes after the Rosetta step.
        EXPECT_TRUE(varnok::testing::exists(f.t / "rosetta-tested")) << value;
        EXPECT_EQ(f.platform.terminated, 1) << value;
    }
}

TEST(LaunchSequence, AWindowThatCannotBeShownEndsTheLaunchWithItsReason) {
    SequenceFixture f(0);
    f.platform.windowFails = "cannot open the display";
    const LaunchSequence::Ending end = f.seq->run();
    EXPECT_EQ(end.status, 1);
    EXPECT_FALSE(end.atOnce);
    const std::string log = f.logText();
    EXPECT_NE(log.find(" cannot show the window: cannot open the display\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(" start lang="), std::string::npos) << log;
    EXPECT_EQ(log.find(" updater exit"), std::string::npos) << "no update ran\n" << log;
    EXPECT_EQ(f.platform.terminated, 1);
}

}  // namespace
}  // namespace varnok::launcher
