// Files the launcher reads from its data folder with a FIFO or a link in their place: each counts
// as absent or unreadable at once. Every reader runs in a child process that is killed when it
// has not ended within seconds, so a reader that waits on a FIFO fails instead of hanging.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/bundle_check.h"
#include "core/self_update.h"
#include "core/swap_helper.h"
#include "core/swap_plan.h"
#include "core/swap_settle.h"
#include "launcher_core/swap_fixture.h"
#include "self_update_fixture.h"

namespace varnok::launcher {
namespace {

using testing::SelfUpdateFixture;
using varnok::testing::readFile;
using varnok::testing::writeFile;
using namespace std::chrono_literals;

enum class Kind { fifo, link };

// Puts a FIFO, or a link to a copy holding good content, at path.
void plant(const std::string& path, Kind kind, const std::string& goodContent) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::remove(path);
    if (kind == Kind::fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return;
    }
    writeFile(path + ".real", goodContent);
    ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
}

// A staged plan for the fixture's app that a reader following the link would act on.
std::string stagedPlanFor(const SelfUpdateFixture& f) {
    SwapPlan p;
    p.op = "install";
    p.to = f.settings.appVersion;
    p.source = f.settings.appBundle;
    p.target = f.settings.installTarget;
    p.stageDir = f.settings.xplatDir + "/mac-swap";
    p.staged = p.stageDir + "/VarnokQX3.app";
    p.state = PlanState::staged;
    const std::string scratch = f.t / "plan-scratch.json";
    writePlan(p, scratch);
    return readFile(scratch);
}

TEST(LauncherDataFiles, AFifoOrALinkInAFilesPlaceIsNoFileAndNothingWaits) {
    const struct {
        const char* name;
        // Where the file is, and its good content.
        std::function<std::string(const SelfUpdateFixture&)> path;
        std::function<std::string(const SelfUpdateFixture&)> content;
        // The reader; its result is the child's exit status.
        std::function<int(SelfUpdateFixture&)> read;
        int expected;
    } readers[] = {
        {"the plan, read", [](const auto& f) { return f.settings.swapPlanURL; }, stagedPlanFor,
         [](SelfUpdateFixture& f) { return readPlan(f.settings.swapPlanURL) ? 1 : 0; }, 0},
        {"the plan, at the start",
         [](const auto& f) { return f.settings.swapPlanURL; }, stagedPlanFor,
         [](SelfUpdateFixture& f) {
             (void)settleSwap(f.platform, f.platform, f.settings, *f.log, f.texts);
             return 0;
         },
         0},
        {"the plan, in the helper", [](const auto& f) { return f.settings.swapPlanURL; }, stagedPlanFor,
         [](SelfUpdateFixture& f) {
             return runSwapHelper(f.platform, f.platform, f.settings, *f.log, f.settings.swapPlanURL);
         },
         kHelperNoPlan},
        {"the plan, before a swap is prepared", [](const auto& f) { return f.settings.swapPlanURL; }, stagedPlanFor,
         [](SelfUpdateFixture& f) {
             auto ctx = f.ctx();
             const auto r = prepareSwap(ctx, "install", f.settings.appBundle, f.settings.installTarget, "",
                                        f.settings.appVersion);
             return r ? 0 : 1;
         },
         0},
        {"the declined marker",
         [](const auto& f) { return f.settings.xplatDir + "/self-install-declined.txt"; },
         [](const auto& f) { return f.settings.appBundle + "|" + f.settings.appVersion + "\n"; },
         [](SelfUpdateFixture& f) {
             f.platform.answers = {1};
             auto ctx = f.ctx();
             (void)selfInstallCheck(ctx, *f.ui);
             return int(f.platform.alerts.size());  // asked: no refusal was read
         },
         1},
        {"the Info.plist of a bundle in the data folder",
         [](const auto& f) { return f.settings.xplatDir + "/mac-swap/VarnokQX3.app/Contents/Info.plist"; },
         [](const auto& f) { return readFile(f.settings.appBundle + "/Contents/Info.plist"); },
         [](SelfUpdateFixture& f) { return bundleInfo(f.settings.xplatDir + "/mac-swap/VarnokQX3.app") ? 1 : 0; },
         0},
    };
    for (const auto& r : readers) {
        for (const Kind kind : {Kind::fifo, Kind::link}) {
            const std::string name = std::string(r.name) + (kind == Kind::fifo ? ", a FIFO" : ", a link");
            SelfUpdateFixture f;
            plant(r.path(f), kind, r.content(f));
            const auto status = testing::exitWithin(10s, [&] { return r.read(f); });
            if (!status) {
                ADD_FAILURE() << name << ": still waiting after 10 s";
                continue;
            }
            EXPECT_EQ(*status, r.expected) << name;
        }
    }
}

}  // namespace
}  // namespace varnok::launcher
