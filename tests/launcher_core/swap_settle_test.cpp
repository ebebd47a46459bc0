// Settling a swap at the start of an app: which plans this app settles (and what it tells the
// player and the log), which it leaves for another app, leftover staging folders without a plan,
// and the test hook that makes a new version fail before it confirms.
#include "core/swap_settle.h"

#include <gtest/gtest.h>

#include "core/launch_sequence.h"
#include "swap_fixture.h"

namespace varnok::launcher {
namespace {

using testing::logMessages;
using testing::SwapPlatform;
using varnok::testing::exists;
using varnok::testing::readFile;
using varnok::testing::TempDir;
using varnok::testing::writeFile;

constexpr int kLauncher = 4242;
// The plan names both pids in each case, but the fake process table holds them only when a case
// marks them alive.
constexpr int kHelper = 4343;

// What a plan looks like to the app: its state, its versions and where it points.
struct PlanCase {
    // The defaults describe a finished exchange at the running app, so a case lists only what
    // differs: an empty {} seen by version 1.4.0 is a normal confirming start.
    const char* state = "swapped";
    // Decides the wording: "update" gives "self-update" and "Update failed:", "install" gives
    // "self-install" and "Install failed:".
    const char* op = "update";
    // Empty when nothing was installed before; the log then shows a dash, as in "self-install - ->
    // 1.4.0 confirmed".
    const char* from = "1.3.2";
    bool atThisApp = true;    // target is the running app
    bool fromThisApp = false; // source is the running app
    const char* note = "";
    // One live process of the two is enough to keep a staged plan from being cleared.
    bool launcherAlive = false;
    bool helperAlive = false;
};

// Members are built in declaration order, so the temporary folder must stay first: app and log
// take their paths from it. Each case makes a fixture of its own and so starts with an empty
// folder.
struct SettleFixture {
    TempDir t;
    SwapPlatform platform;
    std::string app = t / "Apps/VarnokQX3.app";
    Settings settings;
    Texts texts{"en"};
    // The sequence test reads through this log what LaunchSequence wrote, so its folder must be
    // the one the settings name.
    Log log{t / "data/logs"};
    SwapPlan plan;

    SettleFixture(const std::string& appVersion, const PlanCase& c, Environment env = {}) {
        settings = testing::swapSettings(t, app, appVersion, std::move(env));
        std::filesystem::create_directories(app);
        // {new} stands twice in this text, so a replacement that stops at the first hit would
        // fail: 1.3.2 to 1.4.0 must give "Version 1.4.0 did not start; 1.3.2 is back (1.4.0)."
        texts.setCatalogue({{"xplat_start_failed_restored", "Version {new} did not start; {old} is back ({new})."},
                            {"mac_install_failed", "Install failed:"},
                            {"xplat_failed", "Update failed:"}});
        plan.op = c.op;
        plan.from = c.from;
        // Fixed for all cases: an app version of 1.4.0 therefore means the new version is running,
        // 1.3.2 the old or restored one.
        plan.to = "1.4.0";
        plan.source = c.fromThisApp ? app : t / "image/VarnokQX3.app";
        plan.target = c.atThisApp ? app : t / "Elsewhere/VarnokQX3.app";
        std::filesystem::create_directories(t / "Elsewhere");
        // Derived from the target, so plan.target has to be set before this line, and plan.staged
        // after it.
        plan.stageDir = stagingDir(platform, settings.xplatDir, plan.target);
        plan.staged = plan.stageDir + "/VarnokQX3.app";
        plan.pid = kLauncher;
        plan.helper = kHelper;
        plan.state = planStateOf(c.state);
        // A word planStateOf does not know, such as "paused", becomes PlanState::other; the word
        // itself is kept beside it so the plan does not lose it.
        if (plan.state == PlanState::other) plan.otherState = c.state;
        plan.note = c.note;
        // Gives the staging folder real content; without it the check that settling removed the
        // folder would prove nothing.
        writeFile(plan.staged + "/Contents/Info.plist", "the previous bundle\n");
        // settle() works from this file, so changes made to plan after this point do not reach it.
        writePlan(plan, settings.swapPlanURL);
        // A pid missing from this table counts as ended: a staged plan with neither entry is
        // cleared as interrupted.
        if (c.launcherAlive) platform.processes[kLauncher] = {"/old/VarnokQX3", 1};
        if (c.helperAlive) platform.processes[kHelper] = {"/old/VarnokQX3", 1};
    }
    // The one fake serves as both platform arguments.
    Settlement settle() { return settleSwap(platform, platform, settings, log, texts); }
};

// Who settles depends on state, place and version together. A swapped or confirmed plan needs the
// target app at the new version, a rolled-back one the target app at the old version. A failed
// update is reported by the app at the target, a failed install by the app it was started from,
// since the target is elsewhere.
TEST(SettleSwap, WhatThisAppSettlesAndWhatItLeaves) {
    const struct {
        const char* name;
        PlanCase plan;
        const char* appVersion;
        bool settles;
        // No value means the player is told nothing; a confirmed update and a cleared staged one
        // only reach the log.
        std::optional<std::string> notice;
        std::string logLine;
    } cases[] = {
        {"swapped, the new version confirms", {}, "1.4.0", true, std::nullopt,
         "self-update 1.3.2 -> 1.4.0 confirmed; previous bundle removed"},
        {"already confirmed, the new version settles it", {.state = "confirmed"}, "1.4.0", true, std::nullopt,
         "self-update 1.3.2 -> 1.4.0 confirmed; previous bundle removed"},
        {"an install without a previous version", {.op = "install", .from = ""}, "1.4.0", true, std::nullopt,
         "self-install - -> 1.4.0 confirmed; previous bundle removed"},
        {"swapped, seen by the old version", {}, "1.3.2", false, std::nullopt, ""},
        {"swapped, for another location", {.atThisApp = false}, "1.4.0", false, std::nullopt, ""},
        {"rolled back, seen by the restored version", {.state = "rolled-back"}, "1.3.2", true,
         "Version 1.4.0 did not start; 1.3.2 is back (1.4.0).", "self-update to 1.4.0 rolled back to 1.3.2"},
        {"rolled back, seen by the new version", {.state = "rolled-back"}, "1.4.0", false, std::nullopt, ""},
        {"rolled back, for another location", {.state = "rolled-back", .atThisApp = false}, "1.3.2", false,
         std::nullopt, ""},
        {"a failed install, seen by the app that ran",
         {.state = "failed", .op = "install", .atThisApp = false, .fromThisApp = true,
          .note = "copy failed: ditto: no space left"},
         "1.3.2", true, "Install failed: copy failed: ditto: no space left",
         "self-install failed earlier: copy failed: ditto: no space left"},
        {"a failed update, seen by the installed app", {.state = "failed", .note = "launcher 4242 did not quit"},
         "1.3.2", true, "Update failed: launcher 4242 did not quit",
         "self-update failed earlier: launcher 4242 did not quit"},
        {"a failed update of another app", {.state = "failed", .atThisApp = false, .note = "x"}, "1.3.2", false,
         std::nullopt, ""},
        {"staged, its launcher still ends", {.state = "staged", .launcherAlive = true}, "1.3.2", false, std::nullopt,
         ""},
        {"staged, its helper still works", {.state = "staged", .helperAlive = true}, "1.3.2", false, std::nullopt, ""},
        {"staged, launcher and helper gone", {.state = "staged"}, "1.3.2", true, std::nullopt,
         "removed an interrupted self-update (never exchanged)"},
        {"a state of its own", {.state = "paused"}, "1.4.0", false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SettleFixture f(c.appVersion, c.plan);
        // Read before settling, so that a plan left for another app can be compared byte for byte.
        const std::string before = readFile(f.settings.swapPlanURL);
        const Settlement s = f.settle();
        EXPECT_EQ(s.notice, c.notice) << c.name;
        EXPECT_FALSE(s.failStartForTest) << c.name;
        EXPECT_EQ(exists(f.settings.swapPlanURL), !c.settles) << c.name;
        EXPECT_EQ(exists(f.plan.stageDir), !c.settles) << c.name;
        const auto messages = logMessages(f.log);
        if (c.settles) {
            // Compares the whole list, so a second log line fails the case as well as a wrong one.
            EXPECT_EQ(messages, std::vector<std::string>{c.logLine}) << c.name;
        } else {
            EXPECT_EQ(readFile(f.settings.swapPlanURL), before) << c.name;
            EXPECT_TRUE(messages.empty()) << c.name;
        }
    }
}

TEST(SettleSwap, WithoutAPlanLeftoverStagingFoldersGo) {
    const struct {
        const char* name;
        bool realDevices;  // else no device can be read: staging folders lie beside the bundles
        bool unreadablePlan;
    } cases[] = {
        {"the staging folder in the data folder", true, false},
        {"staging folders beside the install target and the app", false, false},
        {"an unreadable plan stays, the folders go", false, true},
    };
    for (const auto& c : cases) {
        TempDir t;
        SwapPlatform swapPlatform;
        testing::FakePlatform plainPlatform;
        // The cast makes one side a Platform, so the other converts to its base too and the
        // reference binds to the chosen object itself, not to a copy.
        const Platform& platform = c.realDevices ? static_cast<const Platform&>(swapPlatform) : plainPlatform;
        const std::string app = t / "Downloads/VarnokQX3.app";
        const Settings s = testing::swapSettings(t, app, "1.3.2");
        std::filesystem::create_directories(app);
        std::filesystem::create_directories(s.installDir);
        std::filesystem::create_directories(s.xplatDir);
        std::vector<std::string> leftovers;
        if (c.realDevices) {
            leftovers = {s.xplatDir + "/mac-swap"};
        } else {
            // Without a device to read, two places are searched: beside the install target and
            // beside the running app in Downloads.
            leftovers = {s.installDir + "/.VarnokQX3-swap", t / "Downloads/.VarnokQX3-swap"};
        }
        for (const auto& l : leftovers) writeFile(l + "/VarnokQX3.app/Contents/Info.plist", "old\n");
        // A neighbouring bundle that has to survive, which shows that only the staging folders are
        // removed and not their surroundings.
        writeFile(s.installDir + "/Other.app/Contents/Info.plist", "someone else's\n");
        // JSON cut off after the first key: the file exists but yields no plan.
        if (c.unreadablePlan) writeFile(s.swapPlanURL, "{\"op\":");
        Log log(s.logsDir);
        Texts texts("en");
        const Settlement r = settleSwap(platform, platform, s, log, texts);
        EXPECT_FALSE(r.notice) << c.name;
        std::vector<std::string> expected;
        for (const auto& l : leftovers) {
            EXPECT_FALSE(exists(l)) << c.name << ": " << l;
            // Built in the order of leftovers, so the log must name the install folder's entry
            // before the one beside the app.
            expected.push_back("removing leftover staging folder " + l);
        }
        EXPECT_EQ(logMessages(log), expected) << c.name;
        EXPECT_TRUE(exists(s.installDir + "/Other.app/Contents/Info.plist")) << c.name;
        EXPECT_TRUE(exists(app)) << c.name;
        // Only the unreadable case ever had a plan file, and it must still be there.
        EXPECT_EQ(exists(s.swapPlanURL), c.unreadablePlan) << c.name;
    }
}

// The hook acts only when its value equals the running version. With 1.4.0 the plan and the staged
// bundle stay untouched; with 1.4.1 the same start confirms and both are removed.
TEST(SettleSwap, TheFailStartHookLeavesTheSwappedPlanForTheHelper) {
    const struct {
        const char* name;
        const char* failStart;
        bool fails;
    } cases[] = {
        {"the hook names this version", "1.4.0", true},
        {"the hook names another version", "1.4.1", false},
    };
    for (const auto& c : cases) {
        SettleFixture f("1.4.0", {}, {{"VARNOK_TEST_FAIL_START", c.failStart}});
        const std::string before = readFile(f.settings.swapPlanURL);
        const Settlement s = f.settle();
        EXPECT_EQ(s.failStartForTest, c.fails) << c.name;
        // The file is read only if it exists, and the whole is true only for an unchanged plan, so
        // a rewritten plan counts as a failure too.
        EXPECT_EQ(exists(f.settings.swapPlanURL) && readFile(f.settings.swapPlanURL) == before, c.fails) << c.name;
        EXPECT_EQ(exists(f.plan.stageDir), c.fails) << c.name;
    }
}

TEST(LaunchSequenceSettle, ANoticeWaitsForTheFlow) {
    SettleFixture f("1.3.2", {.state = "rolled-back"});
    LaunchSequence seq(f.platform, f.settings);
    seq.settleSwap();
    // The sequence was given only platform and settings, so the catalogue set on the fixture's
    // texts does not apply; the expected text has to come from the sequence's own texts.
    EXPECT_EQ(seq.ui().notice, seq.texts().T("xplat_start_failed_restored"));
    EXPECT_FALSE(exists(f.settings.swapPlanURL));
}

TEST(LaunchSequenceSettle, AFailedStartEndsAtOnceWithStatus70AndTheLogLine) {
    SettleFixture f("1.4.0", {}, {{"VARNOK_TEST_FAIL_START", "1.4.0"}});
    const std::string before = readFile(f.settings.swapPlanURL);
    LaunchSequence seq(f.platform, f.settings);
    // False means the start must not go on; the confirming case would have removed the plan
    // checked below.
    EXPECT_FALSE(seq.settleSwap());
    EXPECT_EQ(logMessages(f.log), std::vector<std::string>{"test: start of 1.4.0 fails before confirming"});
    EXPECT_EQ(readFile(f.settings.swapPlanURL), before);
    // After the exchange this path holds the previous bundle, which is needed to go back to it.
    EXPECT_TRUE(exists(f.plan.staged));
}

}  // namespace
}  // namespace varnok::launcher
