// The Linux game start with the real Wine of this machine, the real backend and a real X server:
// a fresh prefix is set up without a window of Wine's, the Windows probe (as VarnokQX3.exe) runs
// in the client folder and shows its window, and Wine's 32-bit support is what findWine says.
// Real Wine and a program named like the client run only in a PID namespace of their own: the
// test starts itself again there, as that namespace's first process.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "core/linux_game.h"
#include "core/wine.h"
#include "gui_fixture.h"
#include "support/x_window.h"

namespace varnok::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool until(const std::function<bool()>& cond, std::chrono::seconds limit) {
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(50ms))
        if (cond()) return true;
    return cond();
}

enum class Run { inside, wasRunInside, skippedInside, noNamespace };

// Inside: the namespace's first process. Outside: runs this test again in a namespace of its own
// and judges it by its exit status.
Run inOwnNamespace() {
    if (::getpid() == 1) return Run::inside;
    if (!runProgram({"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "true"}).ok()) return Run::noNamespace;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    RunOptions o;
    o.onLine = [](std::string_view line) {
        std::cout << "  | " << line << std::endl;
        return true;
    };
    o.killAfter = std::chrono::minutes(10);
    const auto r = runProgram({"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", fs::read_symlink("/proc/self/exe").string(),
                               "--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name()},
                              o);
    if (r.ok() && r.out.find("[  SKIPPED ]") != std::string::npos) return Run::skippedInside;
    EXPECT_TRUE(r.ok()) << "the run inside the namespace failed (its output above): " << r.error;
    return Run::wasRunInside;
}

TEST(RealWine, AFreshPrefixTheProbeStartsAndShowsItsWindow) {
    switch (inOwnNamespace()) {
        case Run::inside: break;
        case Run::wasRunInside: return;
        case Run::skippedInside: GTEST_SKIP() << "skipped in its namespace (the reason above)";
        case Run::noNamespace: GTEST_SKIP() << "no PID namespaces here";
    }
    if (std::string(VARNOK_PROBE_X64).empty() || std::string(VARNOK_PROBE_X86).empty())
        GTEST_SKIP() << "the Windows probes were not built (no MinGW-w64)";
    const auto wine = launcher::findWine("/nonexistent", {{"PATH", "/usr/local/bin:/usr/bin:/bin"}});
    if (!wine) GTEST_SKIP() << "no wine on this machine";
    const Display d = ensureDisplay();
    if (d == Display::notInstalled) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_EQ(d, Display::running);
    const std::string display = std::getenv("DISPLAY");

    TempDir t;
    launcher::Settings settings;
    settings.env = launcher::processEnvironment();
    settings.env["VARNOK_PROBE_FILE"] = "Z:" + (t / "probe.txt");
    settings.res = sourcePath("launcher/resources");
    settings.dataDir = t / "data";
    settings.logsDir = settings.dataDir + "/logs";
    settings.clientDir = settings.dataDir + "/prefix/drive_c/VarnokQX3";
    fs::create_directories(settings.clientDir);
    fs::copy_file(VARNOK_PROBE_X64, settings.clientDir + "/VarnokQX3.exe");

    auto platform = makeTestPlatform();
    launcher::Texts texts("en");
    launcher::Log log(settings.logsDir);
    launcher::UI ui(*platform, *platform, settings);
    launcher::LinuxGameConfig config;
    config.watchInterval = 100ms;
    config.hideDelay = 100ms;
    launcher::LinuxGameStart game(*platform, settings, texts, ui, log, *wine, config);

    MappedWindows mapped(display);
    ASSERT_TRUE(mapped.watching());
    std::atomic<bool> started{false}, finished{false};
    std::optional<launcher::GameEnd> end;
    std::thread flow, closer;
    const auto t0 = Clock::now();
    std::optional<Clock::duration> setUpTook;
    bool probeShown = false, launcherHidden = false;
    platform->runApplication([&] {
        ASSERT_TRUE(ui.buildWindow());
        flow = std::thread([&] {
            end = game.run([&] { started = true; });
            finished = true;
            platform->post([&] { platform->terminate(); });
        });
        // The player's part: wait for the probe's window, then close it as its title bar would.
        closer = std::thread([&] {
            probeShown = until([&] { return finished || windowShown(display, "VarnokQX3 probe"); }, 300s) && !finished;
            if (!probeShown) return;
            setUpTook = Clock::now() - t0;
            launcherHidden = until([&] { return !windowShown(display, "VarnokQX3"); }, 30s);
            until([&] { return finished || closeWindowNamed(display, "VarnokQX3 probe"); }, 30s);
        });
    });
    flow.join();
    closer.join();
    std::cout << "game start on a fresh prefix: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() << " ms";
    if (setUpTook) std::cout << " (probe window after " << std::chrono::duration_cast<std::chrono::milliseconds>(*setUpTook).count() << " ms)";
    std::cout << std::endl;

    EXPECT_TRUE(probeShown);
    EXPECT_TRUE(started);
    EXPECT_TRUE(launcherHidden);
    EXPECT_EQ(end, launcher::GameEnd::normal);
    EXPECT_EQ(readFile(t / "probe.txt"), "cwd=C:\\VarnokQX3\n");  // run in the client folder
    EXPECT_TRUE(exists(settings.dataDir + "/prefix/system.reg"));
    // The launcher's window and the probe's, and no window of Wine's own during the set-up.
    for (const auto& title : mapped.titles())
        EXPECT_TRUE(title == "VarnokQX3" || title == "VarnokQX3 probe") << "a window \"" << title << "\" showed";
    const auto titles = mapped.titles();
    EXPECT_NE(std::find(titles.begin(), titles.end(), "VarnokQX3 probe"), titles.end());

    // 32-bit: the probe's header says so, and findWine's answer is what Wine does with it.
    EXPECT_EQ(launcher::peKind(VARNOK_PROBE_X86), launcher::PeKind::x86);
    EXPECT_EQ(launcher::peKind(VARNOK_PROBE_X64), launcher::PeKind::x64);
    RunOptions o;
    o.captureStderr = true;
    o.env = {{"WINEPREFIX", settings.dataDir + "/prefix"}, {"WINEDEBUG", "-all"}};
    o.killAfter = std::chrono::minutes(2);
    const auto r32 = runProgram({wine->loader, VARNOK_PROBE_X86, "Z:" + (t / "probe32.txt"), "0", "1"}, o);
    EXPECT_EQ(wine->runs32, exists(t / "probe32.txt")) << r32.err;
    std::cout << "wine " << wine->loader << " runs 32-bit programs: " << (wine->runs32 ? "yes" : "no") << std::endl;
}

}  // namespace
}  // namespace varnok::testing
