// The swap helper on real bundles and the real exchange on disk; the process table is scripted,
// showing the new app (or not) once the helper has put it in place. Each exit status with what
// it leaves: the plan, the bundles, the skip entry, the apps it opened and its log lines.
#include "core/swap_helper.h"

#include <sys/mount.h>
#include <sched.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "core/swap_settle.h"
#include "fs/ops_double.h"
#include "swap_fixture.h"

namespace varnok::launcher {
namespace {

using testing::contains;
using testing::linesOf;
using testing::logMessages;
using testing::makeBundle;
using testing::sealAt;
using testing::SwapPlatform;
using testing::versionAt;
using varnok::testing::exists;
using varnok::testing::readFile;
using varnok::testing::TempDir;
using varnok::testing::writeFile;
using namespace std::chrono_literals;

// The process id the plan names as the launcher to wait for. It counts as running only where a
// test enters it in the scripted process table; elsewhere the helper's wait for it ends and the
// swap goes on.
constexpr int kLauncher = 4242;

// One staged swap ready to run. The temp folder is declared first because the target path, the log
// and the settings are built from it, and because members are destroyed in reverse order it
// outlives them.
struct HelperFixture {
    TempDir t;
    SwapPlatform platform;
    std::string target = t / "Apps/VarnokQX3.app";
    Settings settings;  // the helper runs from the old app
    Log log{t / "data/logs"};
    // These values are matched to the fields by position and all are durations, so reordering the
    // fields of HelperTimings would change their meaning here without a compile error. They are
    // kept short because several tests let a wait run out in full.
    HelperTimings timings{100ms, 10ms, 100ms, 10ms, 5s, 10ms, 150ms};
    SwapPlan plan;

    // With previous set, 1.3.2 lies at the target and the plan is an update; without it the target
    // is empty, the plan is an install and its from is empty. The Apps folder is created either
    // way, since even an install needs a parent folder to move the bundle into.
    explicit HelperFixture(bool previous = true) {
        settings = testing::swapSettings(t, target, "1.3.2");
        std::filesystem::create_directories(t / "Apps");
        if (previous) makeBundle(target, "1.3.2");
        plan.op = previous ? "update" : "install";
        plan.from = previous ? "1.3.2" : "";
        plan.to = "1.4.0";
        plan.source = t / "image/VarnokQX3.app";
        plan.target = target;
        // The folder comes from the launcher's own function instead of being spelled out, so the
        // tests follow whatever place it picks for this target.
        plan.stageDir = stagingDir(platform, settings.xplatDir, target);
        plan.staged = plan.stageDir + "/VarnokQX3.app";
        plan.pid = kLauncher;
        plan.state = PlanState::staged;
        plan.env = {{"VARNOK_DATA_DIR", t / "data"}};
        makeBundle(plan.staged, "1.4.0");
        // The seal describes the staged bundle as it is at this moment. A test that changes the
        // bundle afterwards and still wants it accepted has to sign it, take the seal again and
        // write the plan again, in that order.
        plan.seal = testing::sealAt(plan.staged);  // as the preparing launcher records it
        // The helper is given only the path of the plan, so a later change to the plan member has
        // no effect until it is written to this file again.
        writePlan(plan, settings.swapPlanURL);
        // Nothing is really started: each open is only noted in open-calls, which opened() reads
        // back. A test that wants the apps to run has to remove this entry.
        platform.tools["open"] = testing::recordingOpen(t);
        // The parent folder is resolved and the rest appended, because for an install the bundle
        // itself does not exist yet.
        platform.newAppPath = resolvedPath(t / "Apps") + "/VarnokQX3.app/Contents/MacOS/VarnokQX3";
    }
    // The one fake platform fills both platform parameters. The helper runs inside the test
    // process, so its changes to the fake's state can be checked afterwards.
    int run() { return runSwapHelper(platform, platform, settings, log, settings.swapPlanURL, timings); }
    // Reads the plan from disk, so it shows what the helper recorded and not what the fixture put
    // into its plan member. It throws when the file is gone, so it cannot be used after a
    // settlement that removes the plan.
    SwapPlan planNow() const {
        auto p = readPlan(settings.swapPlanURL);
        if (!p) throw std::runtime_error("no readable plan");
        return *p;
    }
    std::vector<std::string> opened() const { return linesOf(t / "open-calls"); }
    // The exact line the recording open writes for one start: the arguments joined by spaces, with
    // the plan's single environment variable handed over through --env.
    std::string openOf(const std::string& app) const { return "-n --env VARNOK_DATA_DIR=" + (t / "data") + " " + app; }
    // Keeps only the helper's own lines, with their 13 character prefix cut off. The filter is
    // needed because a settlement in the same data folder writes its messages to the same log.
    std::vector<std::string> said() const {
        std::vector<std::string> out;
        for (const auto& m : logMessages(log))
            if (m.starts_with("swap helper: ")) out.push_back(m.substr(13));
        return out;
    }
};

// A missing plan, one in a later state and one that cannot be parsed all end the same way: one log
// line, the same status and no change on disk.
TEST(SwapHelper, WithoutAStagedPlanItTouchesNothing) {
    const struct {
        const char* name;
        std::function<void(HelperFixture&)> arrange;
    } cases[] = {
        {"no plan file", [](HelperFixture& f) { std::filesystem::remove(f.settings.swapPlanURL); }},
        {"a swapped plan",
         [](HelperFixture& f) {
             // This plan is complete and readable, only past the staged state. Refusing it keeps a
             // second run of the helper from exchanging the bundles back.
             f.plan.state = PlanState::swapped;
             writePlan(f.plan, f.settings.swapPlanURL);
         }},
        {"an unreadable plan", [](HelperFixture& f) { writeFile(f.settings.swapPlanURL, "{\"op\":\"update\"}"); }},
    };
    for (const auto& c : cases) {
        HelperFixture f;
        c.arrange(f);
        // A missing file reads as empty text both before and after the run, so the comparison also
        // notices a plan with content that the helper would have created.
        const std::string before = exists(f.settings.swapPlanURL) ? readFile(f.settings.swapPlanURL) : "";
        EXPECT_EQ(f.run(), kHelperNoPlan) << c.name;
        EXPECT_EQ(f.said(), std::vector<std::string>{"no staged plan in " + f.settings.swapPlanURL}) << c.name;
        EXPECT_EQ(exists(f.settings.swapPlanURL) ? readFile(f.settings.swapPlanURL) : "", before) << c.name;
        EXPECT_EQ(versionAt(f.target), "1.3.2") << c.name;
        EXPECT_EQ(versionAt(f.plan.staged), "1.4.0") << c.name;
        EXPECT_TRUE(f.opened().empty()) << c.name;
    }
}

// Whatever stops the helper before the exchange, it records the reason in the plan, logs it once
// and opens one app, so the user is not left without a running launcher.
TEST(SwapHelper, AFailureBeforeTheExchangeLeavesTheInstalledAppAndReopensIt) {
    const struct {
        const char* name;
        bool previous;
        std::function<void(HelperFixture&)> arrange;
        std::function<std::string(const HelperFixture&)> note;
        bool opensSource;  // no app at the target: the one that ran is opened again
    } cases[] = {
        {"the launcher does not quit", true,
         [](HelperFixture& f) { f.platform.processes[kLauncher] = {"/old/VarnokQX3", 1}; },
         [](const HelperFixture&) { return std::string("launcher 4242 did not quit"); }, false},
        {"processes stay inside the target", true,
         [](HelperFixture& f) {
             // Both paths lie inside the bundle, one the app's executable and one a tool deep
             // under Resources, so the check has to cover the whole bundle. The note lists the ids
             // as [812, 813].
             f.platform.processes[812] = {f.platform.newAppPath, 1};
             f.platform.processes[813] = {resolvedPath(f.target) + "/Contents/Resources/wine/bin/wine", 812};
         },
         [](const HelperFixture& f) { return "still running from " + f.target + ": [812, 813]"; }, false},
        {"the staged copy is another version", true, [](HelperFixture& f) { makeBundle(f.plan.staged, "1.4.1"); },
         [](const HelperFixture&) {
             // Rewriting the bundle also departs from the recorded seal, yet the version is what
             // gets reported: identifier and version are compared before the seal.
             return std::string(
                 "staged copy: unexpected bundle net.varnokqx3.launcher 1.4.1 (expected net.varnokqx3.launcher 1.4.0)");
         },
         false},
        {"an install whose launcher does not quit", false,
         [](HelperFixture& f) { f.platform.processes[kLauncher] = {"/old/VarnokQX3", 1}; },
         [](const HelperFixture&) { return std::string("launcher 4242 did not quit"); }, true},
        {"an install into a folder that is gone", false,
         [](HelperFixture& f) { std::filesystem::remove_all(f.t / "Apps"); },
         [](const HelperFixture& f) {
             // With nothing at the target there is nothing to exchange, so an install is a plain
             // rename, and a missing parent folder makes the system refuse it.
             return "exchange failed: rename " + f.plan.staged + " " + f.target + ": no such file or directory";
         },
         true},
    };
    for (const auto& c : cases) {
        HelperFixture f(c.previous);
        c.arrange(f);
        // Read before the run because one case stages 1.4.1 instead of 1.4.0; the helper must
        // leave whichever copy was there.
        const std::string staged = versionAt(f.plan.staged);
        EXPECT_EQ(f.run(), kHelperFailedBefore) << c.name;
        const std::string note = c.note(f);
        const SwapPlan p = f.planNow();
        EXPECT_EQ(p.state, PlanState::failed) << c.name;
        EXPECT_EQ(p.note, note) << c.name;
        // The helper writes its own process id into the plan, which here is the test's, since it
        // runs in the same process.
        EXPECT_EQ(p.helper, int(::getpid())) << c.name;
        EXPECT_EQ(versionAt(f.target), c.previous ? "1.3.2" : "") << c.name;
        EXPECT_EQ(versionAt(f.plan.staged), staged) << c.name;
        EXPECT_EQ(f.said(), std::vector<std::string>{"FAILED before the exchange: " + note + "; installed app unchanged"})
            << c.name;
        // An update reopens the target. A failed install has no app there and reopens the plan's
        // source; no bundle is made at that path, which is enough because the open is only
        // recorded.
        EXPECT_EQ(f.opened(), std::vector<std::string>{f.openOf(c.opensSource ? f.plan.source : f.target)}) << c.name;
        EXPECT_TRUE(f.platform.eventsNow().empty()) << c.name;  // nothing registered
    }
}

// While the helper waits for the launcher to quit, the staged copy is replaced by another one
// that passes the signature check; or the plan comes from a launcher that recorded no seal. The
// installed app stays, the helper says why and reopens it.
TEST(SwapHelper, OnlyTheCopyThePreparingLauncherVerifiedIsSwappedIn) {
    const struct {
        const char* name;
        std::function<void(HelperFixture&)> arrange;   // before the helper starts
        std::function<void(HelperFixture&)> meanwhile;  // while it waits for the launcher
        std::function<std::string(const HelperFixture&)> note;
    } cases[] = {
        {"another sealed bundle renamed into its place",
         [](HelperFixture& f) {
             // Validly sealed, with one file more than the verified copy.
             writeFile(f.t / "other/VarnokQX3.app/Contents/Resources/extra", "not what was verified\n");
             // Signing comes after the extra file is written, so the signature covers it. Version
             // and identifier equal the expected ones, which leaves the seal as the only thing
             // that can tell the two copies apart.
             makeBundle(f.t / "other/VarnokQX3.app", "1.4.0");
         },
         [](HelperFixture& f) {
             // The verified copy has to move away first: a folder cannot be renamed onto another
             // one that is not empty.
             std::filesystem::rename(f.plan.staged, f.t / "verified-copy");
             std::filesystem::rename(f.t / "other/VarnokQX3.app", f.plan.staged);
         },
         [](const HelperFixture& f) {
             return "staged copy: not the verified copy (another folder at " + f.plan.staged + ")";
         }},
        {"one file inside changed and sealed again", [](HelperFixture&) {},
         [](HelperFixture& f) {
             // The folder stays the same and only its content changes, so this case reaches the
             // content part of the seal, while the one above is caught by the folder's identity.
             writeFile(f.plan.staged + "/Contents/Resources/extra", "added after the check\n");
             const Captured resigned = runTool(std::string(VARNOK_SOURCE_DIR) + "/launcher/tools/codesign",
                                               {"--force", "--sign", "-", f.plan.staged});
             // A failed ASSERT inside a lambda leaves only the lambda; the helper would then go on
             // with the rest of the test.
             ASSERT_EQ(resigned.status, 0) << resigned.output;
         },
         [](const HelperFixture&) { return std::string("staged copy: changed since it was verified"); }},
        {"a plan without a seal (an older launcher)",
         [](HelperFixture& f) {
             // The plan has to be written again here, before the helper starts, because it is the
             // stored plan that must lack the seal.
             f.plan.seal.reset();
             writePlan(f.plan, f.settings.swapPlanURL);
         },
         [](HelperFixture&) {},
         [](const HelperFixture&) { return std::string("staged copy: the plan records no verified copy"); }},
    };
    for (const auto& c : cases) {
        HelperFixture f;
        c.arrange(f);
        // Taken before the run, so that the installed files are compared byte for byte and not
        // just by version.
        const std::string installedExe = readFile(f.target + "/Contents/MacOS/VarnokQX3");
        const std::string installedSeal = readFile(f.target + "/Contents/_CodeSignature/CodeResources");
        bool replaced = false;
        // The first question about the launcher's process is the moment between the helper's start
        // and its check of the staged copy. The change is made right then, once, and the answer
        // false lets the helper go on at once. Without the flag a second question would repeat the
        // renames.
        f.platform.aliveOverride = [&](int pid) {
            if (pid == kLauncher && !replaced) {
                replaced = true;
                c.meanwhile(f);
            }
            return false;
        };
        EXPECT_EQ(f.run(), kHelperFailedBefore) << c.name;
        // Proves that the helper did ask about the launcher; otherwise the change would never have
        // been made and the case would show nothing.
        EXPECT_TRUE(replaced) << c.name;
        const std::string note = c.note(f);
        const SwapPlan p = f.planNow();
        EXPECT_EQ(p.state, PlanState::failed) << c.name;
        EXPECT_EQ(p.note, note) << c.name;
        EXPECT_EQ(versionAt(f.target), "1.3.2") << c.name;
        EXPECT_EQ(readFile(f.target + "/Contents/MacOS/VarnokQX3"), installedExe) << c.name;
        EXPECT_EQ(readFile(f.target + "/Contents/_CodeSignature/CodeResources"), installedSeal) << c.name;
        EXPECT_EQ(f.said(), std::vector<std::string>{"FAILED before the exchange: " + note + "; installed app unchanged"})
            << c.name;
        EXPECT_EQ(f.opened(), std::vector<std::string>{f.openOf(f.target)}) << c.name;
        EXPECT_TRUE(f.platform.eventsNow().empty()) << c.name;  // nothing registered
    }
}

// A plan whose environment names other variables: only VARNOK_ ones reach the new app and the
// restored one (through the shipped `open`), the others are dropped and said.
TEST(SwapHelper, OnlyTheLaunchersOwnVariablesReachTheApps) {
    HelperFixture f;
    f.platform.tools.erase("open");
    // The new app writes its environment down and ends, so the previous one comes back.
    const std::string envFile = f.t / "new-app-env";
    const std::string exe = f.plan.staged + "/Contents/MacOS/VarnokQX3";
    // The environment goes to a .part file that is then renamed, so the awaited file appears only
    // when it is complete. Without the rename the test could read it half written.
    writeFile(exe, "#!/bin/sh\nenv > '" + envFile + ".part' && mv '" + envFile + ".part' '" + envFile + "'\n");
    ::chmod(exe.c_str(), 0755);
    // The executable was changed after signing, so the bundle needs a new signature, and the new
    // seal below has to be taken from the signed result.
    const Captured resigned =
        runTool(std::string(VARNOK_SOURCE_DIR) + "/launcher/tools/codesign", {"--force", "--sign", "-", f.plan.staged});
    ASSERT_EQ(resigned.status, 0) << resigned.output;
    f.plan.seal = sealAt(f.plan.staged);
    f.plan.env = {{"LD_PRELOAD", "/nonexistent/evil.so"}, {"FOO", "bar"}, {"VARNOK_X", "kept"}};
    writePlan(f.plan, f.settings.swapPlanURL);

    ::testing::internal::CaptureStderr();
    // The process table keeps its default of never showing the new app, so the helper swaps back
    // even though the app is really started.
    EXPECT_EQ(f.run(), kHelperRolledBack);
    (void)::testing::internal::GetCapturedStderr();
    // The app runs as a process of its own and may write its file after the helper has returned,
    // so the test waits for it.
    ASSERT_TRUE(testing::appears(envFile)) << "the new app was not started";
    const std::vector<std::string> env = testing::splitLines(readFile(envFile));
    EXPECT_TRUE(contains(env, "VARNOK_X=kept"));
    // The test's own environment may hold variables of the same names, so the lines are checked
    // for the values from the plan and not for the names alone.
    for (const auto& line : env) {
        EXPECT_FALSE(line.starts_with("LD_PRELOAD=/nonexistent")) << line;
        EXPECT_FALSE(line.starts_with("FOO=bar")) << line;
    }
    const auto said = f.said();
    EXPECT_TRUE(contains(said, "dropped FOO from the plan's environment: only VARNOK_ variables are handed on"));
    EXPECT_TRUE(contains(said, "dropped LD_PRELOAD from the plan's environment: only VARNOK_ variables are handed on"));
    // The filtered environment is also written back to the plan, so a later reader of it does not
    // meet the dropped variables again.
    EXPECT_EQ(f.planNow().env, (Environment{{"VARNOK_X", "kept"}}));
}

// While it waits, the helper looks at both the process table and the plan. A plan that has
// vanished or shows another state ends the wait without a swap back.
TEST(SwapHelper, TheNewAppSettlingThePlanEndsTheWait) {
    const struct {
        const char* name;
        bool bySettlement;  // the real settlement of the new app; else it writes another state
        std::string said;
    } cases[] = {
        {"the new app confirms and removes the plan", true, "plan settled by the new app"},
        {"the plan reports another state", false, "new app reported: confirmed"},
    };
    for (const auto& c : cases) {
        HelperFixture f;
        // The same folders as the helper's settings but with the new version, as the freshly
        // started app would see itself.
        const Settings newApp = testing::swapSettings(f.t, f.target, "1.4.0");
        const Texts texts("en");
        const Log newLog(f.t / "data/logs");
        f.platform.newAppRuns = [](int) { return true; };
        f.platform.newAppActs = [&](int scan) {
            // Scans count from 0 after the registration, so the plan is settled at the fourth one,
            // when the helper has already seen the app running three times and is well into its
            // wait.
            if (scan != 3) return;
            if (c.bySettlement) {
                (void)settleSwap(f.platform, f.platform, newApp, newLog, texts);
            } else {
                SwapPlan p = f.planNow();
                p.state = PlanState::confirmed;
                writePlan(p, f.settings.swapPlanURL);
            }
        };
        EXPECT_EQ(f.run(), kHelperSettled) << c.name;
        EXPECT_EQ(f.said().back(), c.said) << c.name;
        EXPECT_EQ(versionAt(f.target), "1.4.0") << c.name;
        EXPECT_EQ(f.opened(), std::vector<std::string>{f.openOf(f.target)}) << c.name;
        EXPECT_EQ(f.platform.eventsNow(), std::vector<std::string>{"register " + f.target}) << c.name;
        EXPECT_FALSE(exists(f.t / "data/xplat/skip-version")) << c.name;
        // Only the real settlement cleans up. When just the state is rewritten, the previous
        // bundle stays in the staging folder, where the exchange put it.
        if (c.bySettlement) {
            EXPECT_FALSE(exists(f.plan.stageDir)) << c.name;  // the previous bundle went with it
            EXPECT_TRUE(contains(logMessages(f.log), "self-update 1.3.2 -> 1.4.0 confirmed; previous bundle removed"));
        } else {
            EXPECT_EQ(versionAt(f.plan.staged), "1.3.2") << c.name;
        }
    }
}

TEST(SwapHelper, ANewAppThatRunsWithoutConfirmingIsLeftInPlace) {
    HelperFixture f;
    // The app runs but never touches the plan, so this wait lasts its full length; 300 ms keeps
    // the test short and shows up in the log as 0.3 s.
    f.timings.window = 300ms;
    f.platform.newAppRuns = [](int) { return true; };
    EXPECT_EQ(f.run(), kHelperSettled);
    EXPECT_EQ(f.said(), (std::vector<std::string>{
                            "exchanged 1.3.2 -> 1.4.0 at " + f.target +
                                ", previous bundle kept until the new one has started",
                            "new app still running without confirmation after 0.3 s; left in place"}));
    // The plan stays in the swapped state with the previous bundle beside it, so the new app can
    // still confirm later.
    EXPECT_EQ(f.planNow().state, PlanState::swapped);
    EXPECT_EQ(versionAt(f.target), "1.4.0");
    EXPECT_EQ(versionAt(f.plan.staged), "1.3.2");
    EXPECT_EQ(f.opened().size(), 1u);
}

// An app that quits early and one that never appears are treated alike: the bundles are exchanged
// back, the version is entered in skip-version and the restored app is opened.
TEST(SwapHelper, ANewAppThatDoesNotComeUpIsSwappedBack) {
    const struct {
        const char* name;
        // With 5 the app is seen in scans 0 to 4 and is gone from scan 5 on; with 0 no scan shows
        // it.
        int shownForScans;
    } cases[] = {
        {"quits soon after its start", 5},
        {"never shows up", 0},
    };
    for (const auto& c : cases) {
        HelperFixture f;
        std::chrono::steady_clock::time_point lastShown;
        f.platform.newAppRuns = [&](int scan) { return scan < c.shownForScans; };
        // The platform calls this just before it answers the scan, so the time kept is that of the
        // last scan that listed the app.
        f.platform.newAppActs = [&](int scan) {
            if (scan < c.shownForScans) lastShown = std::chrono::steady_clock::now();
        };
        ::testing::internal::CaptureStderr();
        const int status = f.run();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, kHelperRolledBack) << c.name;
        const SwapPlan p = f.planNow();
        EXPECT_EQ(p.state, PlanState::rolledBack) << c.name;
        EXPECT_EQ(p.note, "") << c.name;
        // Of the outcomes tested here, only a completed swap back leaves this entry; settled,
        // failed and refused swaps do not write it.
        EXPECT_EQ(readFile(f.t / "data/xplat/skip-version"), "1.4.0\n") << c.name;
        EXPECT_EQ(versionAt(f.target), "1.3.2") << c.name;
        EXPECT_EQ(versionAt(f.plan.staged), "1.4.0") << c.name;
        // The new app, then the restored one; each registered once it was in place.
        EXPECT_EQ(f.opened(), (std::vector<std::string>{f.openOf(f.target), f.openOf(f.target)})) << c.name;
        EXPECT_EQ(f.platform.eventsNow(), (std::vector<std::string>{"register " + f.target, "register " + f.target}))
            << c.name;
        // The swap back waited the grace time after the app was last seen (or after its start).
        ASSERT_EQ(f.platform.registeredAt.size(), 2u);
        // An app that was never seen has no last sighting, so the grace time is measured from its
        // registration, which comes first in the list.
        if (c.shownForScans == 0) lastShown = f.platform.registeredAt[0];
        EXPECT_GT(f.platform.registeredAt[1] - lastShown, f.timings.startGrace) << c.name;
        const std::vector<std::string> said{
            "exchanged 1.3.2 -> 1.4.0 at " + f.target + ", previous bundle kept until the new one has started",
            "new app 1.4.0 did not start", "previous bundle 1.3.2 restored"};
        EXPECT_EQ(f.said(), said) << c.name;
        // The same lines on the error output, each behind the local time.
        const auto errLines = testing::splitLines(err);
        // The loop below indexes both lists together, so a different number of lines has to stop
        // the test here.
        ASSERT_EQ(errLines.size(), said.size()) << c.name << err;
        // A stamp such as "2025-03-09 14:05:07 +0000 " has 26 characters with its trailing space:
        // 10 for the date, 8 for the time, 5 for the offset and 3 spaces. Hence the cut at 26.
        const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} )");
        for (size_t i = 0; i < said.size(); ++i) {
            EXPECT_TRUE(std::regex_match(errLines[i].substr(0, 26), stamp)) << errLines[i];
            EXPECT_EQ(errLines[i].substr(26), said[i]);
        }
    }
}

// The install folder is moved aside and its path becomes a link to a copy of it while the new
// app is awaited: the swap back happens in the folders the exchange opened, and the copy behind
// the link stays as it was.
TEST(SwapHelper, TheSwapBackStaysInTheFoldersOfTheExchange) {
    HelperFixture f;
    const std::string apps = f.t / "Apps";
    const std::string moved = f.t / "Apps-moved";
    const std::string outside = f.t / "outside";
    std::optional<std::uint64_t> copyID;
    // Runs at the first scan after the registration, when 1.4.0 is already at the target; the
    // stored inode number doubles as the mark that it has been done.
    f.platform.newAppActs = [&](int) {
        if (copyID) return;
        // A folder handle follows its folder through a rename, while the path now leads through
        // the link to the copy. A helper that looked the path up again would change the copy.
        ASSERT_EQ(::rename(apps.c_str(), moved.c_str()), 0);
        std::filesystem::copy(moved, outside,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
        ASSERT_EQ(::symlink(outside.c_str(), apps.c_str()), 0);
        struct stat st;
        ASSERT_EQ(::lstat((outside + "/VarnokQX3.app").c_str(), &st), 0);
        copyID = std::uint64_t(st.st_ino);
    };
    ::testing::internal::CaptureStderr();
    const int status = f.run();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(copyID) << "the process table was never scanned after the exchange";
    EXPECT_EQ(status, kHelperRolledBack);
    EXPECT_EQ(versionAt(moved + "/VarnokQX3.app"), "1.3.2");
    EXPECT_EQ(versionAt(f.plan.staged), "1.4.0");
    struct stat st;
    ASSERT_EQ(::lstat((outside + "/VarnokQX3.app").c_str(), &st), 0);
    // An exchange would put another folder under this name, so an unchanged inode number shows
    // that the copy was left alone, which a version read alone would not prove.
    EXPECT_EQ(std::uint64_t(st.st_ino), *copyID) << "the copy behind the link was exchanged";
    EXPECT_EQ(versionAt(outside + "/VarnokQX3.app"), "1.4.0");
}

// The exchange and the swap back are the operations seam's: one it refuses is the helper's failure.
TEST(SwapHelper, TheExchangeAndTheSwapBackGoThroughTheOperationsSeam) {
    const struct {
        const char* name;
        // Counted from 1: the first exchange puts the new bundle in place, the second is the swap
        // back.
        int refused;  // which exchange the seam refuses
        int status;
        PlanState state;
        std::string note, atTarget, atStaged;
    } cases[] = {
        {"the exchange", 1, kHelperFailedBefore, PlanState::failed, "exchange failed: refused here", "1.3.2", "1.4.0"},
        {"the swap back", 2, kHelperSwapBackFailed, PlanState::failed, "swap back failed: refused here", "1.4.0",
         "1.3.2"},
    };
    for (const auto& c : cases) {
        HelperFixture f;
        varnok::testing::OpsDouble<> ops;
        int exchanges = 0;
        // Every exchange that is not refused is carried out for real, so in the second case the
        // bundles have truly changed places before the refusal.
        ops.onExchange = [&](const varnok::testing::Move& m) -> Status {
            if (++exchanges == c.refused) return std::unexpected(UpdErr{Kind::other, "refused here"});
            return m.exchange();
        };
        ::testing::internal::CaptureStderr();
        const int status =
            runSwapHelper(f.platform, f.platform, f.settings, f.log, f.settings.swapPlanURL, f.timings, ops);
        (void)::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.name;
        // The count equals the number of the refused exchange, so the helper neither tries again
        // nor goes on to another one after a refusal.
        EXPECT_EQ(exchanges, c.refused) << c.name;
        const SwapPlan p = f.planNow();
        EXPECT_EQ(p.state, c.state) << c.name;
        EXPECT_EQ(p.note, c.note) << c.name;
        // A refused swap back leaves the new app at the target and the previous one in the staging
        // folder; nothing is deleted, so both bundles survive.
        EXPECT_EQ(versionAt(f.target), c.atTarget) << c.name;
        EXPECT_EQ(versionAt(f.plan.staged), c.atStaged) << c.name;
        EXPECT_FALSE(exists(f.t / "data/xplat/skip-version")) << c.name;
    }
}

// Without a previous bundle there is no way back: the new app stays at the target although it did
// not start, and the plan is marked failed.
TEST(SwapHelper, AnInstallIntoAnEmptyFolderHasNothingToRestore) {
    HelperFixture f(false);
    EXPECT_EQ(f.run(), kHelperNoPrevious);
    // An empty from is shown as "-", and the words about a kept previous bundle are left out.
    EXPECT_EQ(f.said(), (std::vector<std::string>{"exchanged - -> 1.4.0 at " + f.target, "new app 1.4.0 did not start"}));
    const SwapPlan p = f.planNow();
    EXPECT_EQ(p.state, PlanState::failed);
    EXPECT_EQ(p.note, "new app did not start, no previous bundle");
    EXPECT_EQ(versionAt(f.target), "1.4.0");
    // The install moved the staged bundle instead of exchanging it, so nothing is left at the
    // staged path.
    EXPECT_FALSE(exists(f.plan.staged));
    EXPECT_FALSE(exists(f.t / "data/xplat/skip-version"));
    EXPECT_EQ(f.opened(), std::vector<std::string>{f.openOf(f.target)});
}

// The new app's bundle becomes a mount point while it runs (in a mount namespace of the test's
// own child), so the system refuses to move it back.
TEST(SwapHelper, ASwapBackTheSystemRefusesIsRecorded) {
    HelperFixture f;
    f.platform.newAppRuns = [](int scan) { return scan < 2; };
    // Binding the folder onto itself makes it a mount point without changing its content, and the
    // kernel refuses to rename a mount point as busy. It happens at scan 0, after the exchange, so
    // the first move still works.
    f.platform.newAppActs = [&](int scan) {
        if (scan == 0 && ::mount(f.target.c_str(), f.target.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(90);
    };
    // The statement runs in a child process, so what the fake platform records there is lost to
    // the test; the checks below use only what was left on disk. The exit codes 90 and 91 tell a
    // failed mount set-up from a status of the helper. Private propagation keeps the mount out of
    // the parent's view.
    EXPECT_EXIT(
        {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                _exit(91);
            _exit(f.run());
        },
        ::testing::ExitedWithCode(kHelperSwapBackFailed), "");
    const SwapPlan p = f.planNow();
    EXPECT_EQ(p.state, PlanState::failed);
    EXPECT_EQ(p.note, "swap back failed: renameat2 " + f.plan.staged + " " + f.target + ": device or resource busy");
    EXPECT_EQ(f.said().back(), p.note);
    // The test process never sees the mount, so it reads the real folders, which are still in the
    // places the first exchange gave them.
    EXPECT_EQ(versionAt(f.target), "1.4.0");
    EXPECT_EQ(versionAt(f.plan.staged), "1.3.2");
    EXPECT_FALSE(exists(f.t / "data/xplat/skip-version"));
    EXPECT_EQ(f.opened(), std::vector<std::string>{f.openOf(f.target)});  // nothing started after it
}

}  // namespace
}  // namespace varnok::launcher
