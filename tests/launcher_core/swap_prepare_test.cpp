// Preparing a bundle swap with real bundles, the stand-in tools and a real helper process: what a
// failure leaves behind (nothing), what a success leaves (a verified copy, the plan, a detached
// helper holding only its three descriptors), the new app's environment and the `open` call.
#include "core/swap_prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "child_checks.h"
#include "core/swap_settle.h"
#include "swap_fixture.h"

namespace varnok::launcher {
namespace {

using testing::linesOf;
using testing::logMessages;
using testing::makeBundle;
using testing::SwapPlatform;
using testing::versionAt;
using varnok::testing::exists;
using varnok::testing::readFile;
using varnok::testing::TempDir;
using varnok::testing::writeFile;
using namespace std::chrono_literals;

struct PrepareFixture {
    TempDir t;
    SwapPlatform platform;
    std::string source = t / "image/VarnokQX3.app";
    std::string target = t / "Apps/VarnokQX3.app";
    Settings settings;
    Texts texts{"en"};
    Log log{t / "data/logs"};
    SwapContext ctx{platform, settings, log, texts, CloseWaits{40ms, 30ms, 5ms}};

    PrepareFixture() {
        makeBundle(source, "1.4.0");
        makeBundle(target, "1.3.2");
        settings = testing::swapSettings(t, target, "1.3.2",
                                         {{"PATH", "/usr/bin:/bin"},
                                          {"HOME", t / "home"},
                                          {"VARNOK_DATA_DIR", t / "data"},
                                          {"VARNOK_TEST_ANSWERS", "0"},
                                          {"VARNOK_TEST_ANSWERS_AFTER_SWAP", "1"}});
        // The launcher's own executable as the helper: says what it got, then lists the
        // descriptors it holds (ls takes over the process, so the list is the helper's own).
        platform.exe = t / "own/VarnokQX3";
        writeFile(platform.exe,
                  "#!/bin/sh\n"
                  "echo \"args: $*\"\n"
                  "echo \"answers: $VARNOK_TEST_ANSWERS\"\n"
                  "echo \"pid: $$ session: $(cut -d' ' -f6 /proc/$$/stat)\"\n"
                  "exec ls -l /proc/self/fd\n");
        ::chmod(platform.exe.c_str(), 0755);
    }
    Expected<> prepare(const std::string& from = "1.3.2", const std::string& to = "1.4.0") {
        return prepareSwap(ctx, "update", source, target, from, to);
    }
    std::string stageDir() const { return settings.xplatDir + "/mac-swap"; }
    bool anyStage() const { return exists(stageDir()) || exists(t / "Apps/.VarnokQX3-swap"); }
    std::string helperLog() const { return settings.logsDir + "/swap-helper.log"; }
    // The helper's pid from the spawn line; waits for it to end (it is this process's child).
    int reapHelper() {
        for (const auto& m : logMessages(log)) {
            if (!m.starts_with("swap helper spawn rc=0 pid=")) continue;
            const int pid = std::stoi(m.substr(m.find("pid=") + 4));
            int st = 0;
            ::waitpid(pid, &st, 0);
            return pid;
        }
        return 0;
    }
};

TEST(PrepareSwap, StagesAVerifiedCopyWritesThePlanAndStartsTheHelper) {
    PrepareFixture f;
    writeFile(f.helperLog(), "an earlier helper's line\n");
    // A descriptor without close-on-exec, as another part of the launcher might hold one.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const auto r = f.prepare();
    ::close(leaked);
    ASSERT_TRUE(r) << r.error().text;
    const int helper = f.reapHelper();
    ASSERT_GT(helper, 0);

    EXPECT_EQ(versionAt(f.stageDir() + "/VarnokQX3.app"), "1.4.0");
    EXPECT_EQ(versionAt(f.target), "1.3.2");  // nothing installed changes here
    struct stat st;
    ASSERT_EQ(::stat(f.stageDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const auto plan = readPlan(f.settings.swapPlanURL);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->op, "update");
    EXPECT_EQ(plan->from, "1.3.2");
    EXPECT_EQ(plan->to, "1.4.0");
    EXPECT_EQ(plan->source, f.source);
    EXPECT_EQ(plan->target, f.target);
    EXPECT_EQ(plan->stageDir, f.stageDir());
    EXPECT_EQ(plan->staged, f.stageDir() + "/VarnokQX3.app");
    EXPECT_EQ(plan->pid, int(::getpid()));
    EXPECT_EQ(plan->helper, 0);
    EXPECT_EQ(plan->state, PlanState::staged);
    EXPECT_EQ(plan->note, "");
    EXPECT_EQ(plan->env, (Environment{{"VARNOK_DATA_DIR", f.t / "data"}, {"VARNOK_TEST_ANSWERS", "1"}}));
    // The copy that was verified, by its folder and its content.
    ASSERT_TRUE(plan->seal);
    EXPECT_EQ(*plan->seal, testing::sealAt(plan->staged));

    const auto messages = logMessages(f.log);
    EXPECT_TRUE(testing::contains(messages, "swap helper spawn rc=0 pid=" + std::to_string(helper)));
    EXPECT_EQ(messages.back(), "self-update: 1.3.2 -> 1.4.0 staged in " + f.stageDir() + ", helper started");

    // The helper: appended to the earlier log, the plan's absolute path, the launcher's whole
    // environment, a session of its own, and only descriptors 0, 1, 2 and the swap lock as 3
    // (4 is ls's listing).
    const auto out = linesOf(f.helperLog());
    ASSERT_GE(out.size(), 4u) << readFile(f.helperLog());
    EXPECT_EQ(out[0], "an earlier helper's line");
    EXPECT_EQ(out[1], "args: --varnok-swap " + f.settings.swapPlanURL);
    EXPECT_EQ(out[2], "answers: 0");
    EXPECT_EQ(out[3], "pid: " + std::to_string(helper) + " session: " + std::to_string(helper));
    std::map<int, std::string> fds;
    for (const auto& line : out) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const size_t num = line.rfind(' ', arrow - 1);
        fds[std::stoi(line.substr(num + 1, arrow - num - 1))] = line.substr(arrow + 4);
    }
    ASSERT_EQ(fds.size(), 5u) << readFile(f.helperLog());
    EXPECT_EQ(fds[0], "/dev/null");
    EXPECT_EQ(fds[1], f.helperLog());
    EXPECT_EQ(fds[2], f.helperLog());
    EXPECT_EQ(fds[3], f.settings.xplatDir + "/mac-swap.lock");
    EXPECT_EQ(fds[4], "/proc/" + std::to_string(helper) + "/fd");
}

// A second launcher starts while the first stands between staging and the helper's start, and
// again while the first's helper runs (the first launcher has quit): it neither removes the
// staged copy when it settles nor stages over it. Once the helper has ended, a swap can start.
TEST(PrepareSwap, ASecondLauncherStandsBackFromASwapUnderWay) {
    PrepareFixture f;
    // The first launcher's copy stops after it is made, until the test lets it go on.
    const std::string copied = f.t / "copied", go = f.t / "go";
    f.platform.tools["ditto"] = f.t / "tools/ditto";
    writeFile(f.platform.tools["ditto"], "#!/bin/sh\n'" + std::string(VARNOK_SOURCE_DIR) +
                                             "/launcher/tools/ditto' \"$@\" || exit $?\n: > '" + copied +
                                             "'\ni=0; while [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do sleep 0.05; "
                                             "i=$((i+1)); done\n");
    ::chmod(f.platform.tools["ditto"].c_str(), 0755);
    // The helper runs until the test ends it.
    const std::string end = f.t / "end";
    writeFile(f.platform.exe,
              "#!/bin/sh\ni=0; while [ ! -e '" + end + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");

    // The second launcher: another copy of the installed version, with a newer bundle of its own.
    const std::string otherSource = f.t / "other-image/VarnokQX3.app";
    makeBundle(otherSource, "1.5.0");
    SwapPlatform secondPlatform;
    secondPlatform.exe = f.platform.exe;
    SwapContext second{secondPlatform, f.settings, f.log, f.texts, CloseWaits{40ms, 30ms, 5ms}};
    auto secondStarts = [&](const std::string& when) {
        (void)settleSwap(secondPlatform, secondPlatform, f.settings, f.log, f.texts);
        EXPECT_EQ(versionAt(f.stageDir() + "/VarnokQX3.app"), "1.4.0") << when << ": the settlement removed it";
        const auto r = prepareSwap(second, "update", otherSource, f.target, "1.3.2", "1.5.0");
        ASSERT_FALSE(r) << when;
        EXPECT_TRUE(r.error().text.starts_with("another update is still running")) << when << ": " << r.error().text;
        EXPECT_EQ(versionAt(f.stageDir() + "/VarnokQX3.app"), "1.4.0") << when << ": staged over";
    };

    Expected<> first;
    std::thread firstLauncher([&] { first = f.prepare(); });
    const bool paused = testing::appears(copied);
    if (paused) secondStarts("between staging and the helper's start");
    writeFile(go, "");
    firstLauncher.join();
    ASSERT_TRUE(paused) << "the first launcher never copied";
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(versionAt(f.stageDir() + "/VarnokQX3.app"), "1.4.0");

    // The first launcher has returned (its process counts as gone in the scripted table); its
    // helper holds the swap.
    secondStarts("while the helper runs");
    const auto plan = readPlan(f.settings.swapPlanURL);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->to, "1.4.0");
    EXPECT_EQ(plan->state, PlanState::staged);

    writeFile(end, "");
    ASSERT_GT(f.reapHelper(), 0);
    const auto after = prepareSwap(second, "update", otherSource, f.target, "1.3.2", "1.5.0");
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(versionAt(f.stageDir() + "/VarnokQX3.app"), "1.5.0");
    const auto messages = logMessages(f.log);
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!it->starts_with("swap helper spawn rc=0 pid=")) continue;
        ::waitpid(std::stoi(it->substr(it->find("pid=") + 4)), nullptr, 0);
        break;
    }
}

// A link at the helper log's place, to a file outside or to none: the helper writes into a fresh
// file in the link's place, and the link's target stays as it was.
TEST(PrepareSwap, AHelperLogThatIsALinkIsReplacedNotWrittenThrough) {
    for (const bool targetExists : {true, false}) {
        PrepareFixture f;
        const testing::LinkedLog link(f.helperLog(), f.t / "outside.txt", targetExists);
        const auto r = f.prepare();
        ASSERT_TRUE(r) << r.error().text;
        ASSERT_GT(f.reapHelper(), 0);
        const std::string out = readFile(f.helperLog());
        EXPECT_TRUE(out.starts_with("args: --varnok-swap ")) << out;
        link.expectReplaced(out, targetExists ? "to a file" : "to none");
    }
}

TEST(PrepareSwap, AnEmptyFromIsLoggedAsDash) {
    PrepareFixture f;
    ASSERT_TRUE(f.prepare("", "1.4.0"));
    f.reapHelper();
    EXPECT_EQ(logMessages(f.log).back(), "self-update: - -> 1.4.0 staged in " + f.stageDir() + ", helper started");
}

// An earlier plan stops the swap only while its helper still works on it.
TEST(PrepareSwap, AnEarlierPlanBlocksOnlyWhileItsHelperLives) {
    const struct {
        const char* state;
        bool helperAlive;
        bool blocks;
    } cases[] = {
        {"swapped", true, true},
        {"staged", true, true},
        {"swapped", false, false},
        {"failed", true, false},
        {"rolled-back", true, false},
    };
    for (const auto& c : cases) {
        PrepareFixture f;
        SwapPlan old;
        old.op = "update";
        old.to = "1.3.9";
        old.target = f.target;
        old.state = planStateOf(c.state);
        old.helper = 777;
        writePlan(old, f.settings.swapPlanURL);
        const std::string before = readFile(f.settings.swapPlanURL);
        if (c.helperAlive) f.platform.processes[777] = {"/elsewhere/VarnokQX3", 1};
        const auto r = f.prepare();
        const std::string name = std::string(c.state) + (c.helperAlive ? ", helper alive" : ", helper gone");
        if (c.blocks) {
            ASSERT_FALSE(r) << name;
            EXPECT_EQ(r.error().text, "another update is still running (helper 777)") << name;
            EXPECT_EQ(readFile(f.settings.swapPlanURL), before) << name;
            EXPECT_FALSE(f.anyStage()) << name;
        } else {
            ASSERT_TRUE(r) << name << ": " << r.error().text;
            f.reapHelper();
            EXPECT_EQ(readPlan(f.settings.swapPlanURL)->to, "1.4.0") << name;
        }
    }
}

TEST(PrepareSwap, AFailureLeavesNoStagingFolderNoPlanAndNoHelper) {
    const struct {
        const char* name;
        std::function<void(PrepareFixture&)> arrange;
        std::string errorStart;
        std::string logLine;  // when not empty: a message the launcher log holds
    } cases[] = {
        {"the source cannot be copied",
         [](PrepareFixture& f) { std::filesystem::remove_all(f.source); }, "copy failed: ", ""},
        {"the copy is another version",
         [](PrepareFixture& f) { makeBundle(f.source, "1.4.1"); },
         "unexpected bundle net.varnokqx3.launcher 1.4.1 (expected net.varnokqx3.launcher 1.4.0)", ""},
        {"the copy fails its signature",
         [](PrepareFixture& f) { writeFile(f.source + "/Contents/MacOS/VarnokQX3", "#!/bin/sh\nexit 1\n"); },
         "signature check failed: ", ""},
        {"the helper cannot be started",
         [](PrepareFixture& f) { f.platform.exe = f.t / "missing/VarnokQX3"; }, "helper could not be started",
         "swap helper spawn rc=2 pid=0"},
        {"the game runs from the target",
         [](PrepareFixture& f) {
             f.platform.processes[900] = {std::filesystem::canonical(f.target).string() + "/Contents/MacOS/wine", 1};
         },
         "err_game_running", ""},
    };
    for (const auto& c : cases) {
        PrepareFixture f;
        c.arrange(f);
        const auto r = f.prepare();
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().text.starts_with(c.errorStart)) << c.name << ": " << r.error().text;
        EXPECT_FALSE(f.anyStage()) << c.name;
        EXPECT_FALSE(exists(f.settings.swapPlanURL)) << c.name;
        // The start opens the helper's log before it finds the executable missing.
        EXPECT_TRUE(!exists(f.helperLog()) || readFile(f.helperLog()).empty()) << c.name;
        EXPECT_EQ(versionAt(f.target), "1.3.2") << c.name;
        if (!c.logLine.empty()) {
            EXPECT_TRUE(testing::contains(logMessages(f.log), c.logLine)) << c.name;
        }
    }
}

TEST(PrepareSwap, AStagingFolderThatCannotBeMadeIsReturnedAsTheSystemSaysIt) {
    PrepareFixture f;
    // An install whose Applications folder lies below a file: the target's folder has no device
    // to compare, so the staging folder goes beside the target, where nothing can be made.
    writeFile(f.t / "blocked", "a file\n");
    const std::string target = f.t / "blocked/Apps/VarnokQX3.app";
    const auto r = prepareSwap(f.ctx, "install", f.target, target, "1.3.2", "1.3.2");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(f.t / "blocked"), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find("not a directory"), std::string::npos) << r.error().text;
    EXPECT_EQ(readFile(f.t / "blocked"), "a file\n");
    EXPECT_FALSE(exists(f.settings.swapPlanURL));
}

TEST(NewAppEnvironment, KeepsTheLaunchersOwnVariablesAndHandsOnTheAnswersAfterTheSwap) {
    const struct {
        const char* name;
        Environment env;
        Environment expected;
    } cases[] = {
        {"answers after the swap replace the answers",
         {{"VARNOK_TEST_ANSWERS", "0"}, {"VARNOK_TEST_ANSWERS_AFTER_SWAP", "1"}, {"VARNOK_DATA_DIR", "/d"},
          {"PATH", "/bin"}, {"HOME", "/h"}},
         {{"VARNOK_TEST_ANSWERS", "1"}, {"VARNOK_DATA_DIR", "/d"}}},
        {"no answers after the swap: none",
         {{"VARNOK_TEST_ANSWERS", "0,1"}, {"VARNOK_LANG", "de"}},
         {{"VARNOK_LANG", "de"}}},
        {"an empty value is handed on as empty",
         {{"VARNOK_TEST_ANSWERS_AFTER_SWAP", ""}},
         {{"VARNOK_TEST_ANSWERS", ""}}},
        {"only the exact prefix counts",
         {{"VARNOKX", "1"}, {"varnok_lang", "de"}, {"MY_VARNOK_X", "1"}, {"VARNOK_", "e"}},
         {{"VARNOK_", "e"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(newAppEnvironment(c.env), c.expected) << c.name;
}

TEST(OpenApp, NewInstanceVariablesInNameOrderThenTheApp) {
    TempDir t;
    SwapPlatform platform;
    platform.tools["open"] = testing::recordingOpen(t);
    Log log(t / "logs");
    EXPECT_TRUE(openApp(platform, log, "/Apps/My App.app", {{"B", "2"}, {"A", "1"}, {"C", "x=y z"}}));
    EXPECT_EQ(linesOf(t / "open-calls"),
              std::vector<std::string>{"-n --env A=1 --env B=2 --env C=x=y z /Apps/My App.app"});
    EXPECT_FALSE(exists(log.path()));
}

TEST(OpenApp, AFailingOpenIsLoggedWithItsOutput) {
    TempDir t;
    SwapPlatform platform;
    platform.tools["open"] = t / "open";
    writeFile(t / "open", "#!/bin/sh\necho 'LSOpenURLsWithRole() failed' >&2\nexit 1\n");
    ::chmod((t / "open").c_str(), 0755);
    Log log(t / "logs");
    EXPECT_FALSE(openApp(platform, log, "/Apps/VarnokQX3.app", {}));
    EXPECT_EQ(logMessages(log),
              std::vector<std::string>{"open /Apps/VarnokQX3.app failed: LSOpenURLsWithRole() failed"});
}

}  // namespace
}  // namespace varnok::launcher
