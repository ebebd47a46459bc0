// Closing the other copies of the launcher, on a scripted process table: who is asked, who is
// forced, and the three outcomes. Real copies of the built launcher are closed in
// tests/launcher_platform.
#include "core/processes.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "support/tempdir.h"

namespace varnok::launcher {
namespace {

using testing::FakePlatform;
using varnok::testing::readFile;
using varnok::testing::TempDir;
using namespace std::chrono_literals;

// Each test scripts a process table and a list of running apps in FakePlatform, runs
// closeOtherInstances or processesInside on them, and compares the result with the recorded
// terminate and force events and the log text. CloseFixture ties these together: copyAt enters a
// pid in both tables, with the executable path in one and the bundle location in the other, and
// close turns the outcome into an optional text. The waits are a few milliseconds long, so a copy
// that ignores its request holds a test up only briefly.
const CloseWaits kFast{40ms, 30ms, 5ms};

// The order of the members matters: the log folder and the paths are built from t, and exe from
// app, so each must come after what it uses.
struct CloseFixture {
    TempDir t;
    FakePlatform platform;
    Texts texts{"en"};
    Log log{t / "logs"};
    std::string app = t / "Apps/VarnokQX3.app";
    std::string exe = app + "/Contents/MacOS/VarnokQX3";

    // The folders have to exist on disk, because std::filesystem::canonical throws for a missing
    // path. The link gives the one bundle a second spelling.
    CloseFixture() {
        std::filesystem::create_directories(app + "/Contents/MacOS");
        std::filesystem::create_directories(t / "Other/VarnokQX3.app");
        std::filesystem::create_directory_symlink(app, t / "link.app");
    }
    // Whatever path p carries is overwritten, so callers set only the behaviour they need.
    void copyAt(int pid, const std::string& bundle, FakePlatform::Process p = {}) {
        p.path = bundle + "/Contents/MacOS/VarnokQX3";
        platform.processes[pid] = p;
        platform.apps.push_back({pid, bundle});
    }
    // The error's text, none when done.
    std::optional<std::string> close() {
        auto r = closeOtherInstances(platform, platform, app, "net.varnokqx3.launcher", texts, log, kFast);
        if (r) return std::nullopt;
        return r.error().text;
    }
    // Without a log file this gives an empty text, so a search in it simply finds nothing.
    std::string logText() { return varnok::testing::exists(log.path()) ? readFile(log.path()) : ""; }
};

// A child decides whether force may follow an ignored request. With quits false and hasChild true,
// the only event is "terminate 501" and the result is err_game_running; without the child, "force
// 501" comes next.
TEST(CloseOtherInstances, OutcomesByHowACopyTakesTheRequest) {
    const struct {
        const char* name;
        bool quits, dies, hasChild;
        std::optional<std::string> result;
        std::vector<std::string> events;
        bool forcedLine;
    } cases[] = {
        {"quits when asked", true, true, false, std::nullopt, {"terminate 501"}, false},
        // Quitting in time makes its child irrelevant: it is never forced.
        {"quits when asked, with a child", true, true, true, std::nullopt, {"terminate 501"}, false},
        {"ignores the request, no child", false, true, false, std::nullopt, {"terminate 501", "force 501"}, true},
        {"ignores the request, has a child", false, true, true, "err_game_running", {"terminate 501"}, false},
        {"survives being forced", false, false, false, "mac_other_running", {"terminate 501", "force 501"}, true},
    };
    for (const auto& c : cases) {
        CloseFixture f;
        f.copyAt(501, f.app, {.quitsOnTerminate = c.quits, .diesOnForce = c.dies});
        // The second value is the parent's pid, which makes 777 a child of copy 501.
        if (c.hasChild) f.platform.processes[777] = {"/usr/bin/sleep", 501};
        EXPECT_EQ(f.close(), c.result) << c.name;
        EXPECT_EQ(f.platform.eventsNow(), c.events) << c.name;
        const std::string log = f.logText();
        EXPECT_NE(log.find(" closing running copy pid 501 of " + std::filesystem::canonical(f.app).string() + "\n"),
                  std::string::npos)
            << c.name << log;
        // Comparing two bools checks both directions: the line must be there when forced and
        // absent otherwise.
        EXPECT_EQ(log.find(" forcing running copy pid 501 (no child process)\n") != std::string::npos, c.forcedLine)
            << c.name << log;
    }
}

TEST(CloseOtherInstances, OnlyOtherCopiesAtThatLocation) {
    CloseFixture f;
    f.copyAt(501, f.t / "link.app");               // the same bundle through a link: closed
    f.copyAt(502, f.t / "Other/VarnokQX3.app");    // elsewhere: left alone
    f.copyAt(int(::getpid()), f.app);              // the launcher itself: never
    f.platform.apps.push_back({503, std::nullopt});  // no bundle location: not a copy
    f.platform.processes[503] = {"/somewhere/else", 0};
    EXPECT_EQ(f.close(), std::nullopt);
    // The whole list is compared, so a request to 502, 503 or the test's own pid would show up as
    // an extra event.
    EXPECT_EQ(f.platform.eventsNow(), std::vector<std::string>{"terminate 501"});
    EXPECT_EQ(f.platform.askedBundleIDs, std::vector<std::string>{"net.varnokqx3.launcher"});
    EXPECT_TRUE(f.platform.processes.contains(502));
}

TEST(CloseOtherInstances, ANonCopyRunningFromInsideTheBundleRefuses) {
    const struct {
        const char* name;
        std::string path;
        std::optional<std::string> result;
    } cases[] = {
        {"the game from the bundle", "/Contents/Resources/wine/lib/wine/x86_64-unix/VarnokQX3", "err_game_running"},
        {"a sibling folder app2", "2/Contents/MacOS/VarnokQX3", std::nullopt},
    };
    for (const auto& c : cases) {
        CloseFixture f;
        // Pid 900 is in the process table but not among the apps, so it counts by its path alone.
        // The path is joined without a slash: "2/Contents" turns the folder into VarnokQX3.app2,
        // which a bare prefix comparison would take for the bundle.
        f.platform.processes[900] = {std::filesystem::canonical(f.app).string() + c.path, 1};
        EXPECT_EQ(f.close(), c.result) << c.name;
        EXPECT_TRUE(f.platform.eventsNow().empty()) << c.name;
    }
}

TEST(ProcessesInside, ResolvesTheBundleAndLeavesOutWhatItIsTold) {
    CloseFixture f;
    const std::string real = std::filesystem::canonical(f.app).string();
    f.platform.processes[10] = {real + "/Contents/MacOS/VarnokQX3", 1};
    f.platform.processes[11] = {real + "2/Contents/MacOS/VarnokQX3", 1};
    f.platform.processes[12] = {real, 1};  // the folder itself is not inside it
    f.platform.processes[13] = {"", 1};    // unreadable
    f.platform.processes[14] = {real + "/Contents/Resources/bin/varnok-update", 1};
    // The process paths are resolved ones, so they match only if the link is resolved first.
    EXPECT_EQ(processesInside(f.platform, f.t / "link.app"), (std::vector<int>{10, 14}));
    // Pid 14 still lies inside the bundle, but the third argument names it as one to leave out.
    EXPECT_EQ(processesInside(f.platform, f.app, {14}), (std::vector<int>{10}));
}

}  // namespace
}  // namespace varnok::launcher
