// The platform's event loop: work posted from any thread runs on the main thread in order, and
// the loop ends on terminate() from anywhere and on SIGTERM.
#include <signal.h>

#include <atomic>
#include <thread>

#include "gui_fixture.h"

namespace varnok::testing {
namespace {

using namespace std::chrono_literals;

// Waits (up to half a minute) for flag, off the main thread.
bool waitFor(const std::atomic<bool>& flag) {
    for (int i = 0; i < 3000 && !flag; ++i) std::this_thread::sleep_for(10ms);
    return flag;
}

using MainLoopTest = GuiTest;

TEST_F(MainLoopTest, PostedWorkRunsOnTheMainThreadInOrderUntilAnotherThreadTerminates) {
    std::vector<std::string> posted, timers;
    bool launched = false, allOnMainThread = true;
    std::atomic<bool> timersDone{false}, workerOnMainThread{true};
    std::thread worker;
    auto note = [&](std::vector<std::string>& into, std::string what) {
        allOnMainThread = allOnMainThread && platform->isMainThread();
        into.push_back(std::move(what));
    };

    runLoop([&] {
        launched = true;
        allOnMainThread = allOnMainThread && platform->isMainThread();
        platform->postAfter(120ms, [&] {
            note(timers, "120");
            timersDone = true;
        });
        platform->postAfter(0ms, [&] { note(timers, "0"); });
        platform->post([&] { note(posted, "a"); });
        platform->postAfter(40ms, [&] { note(timers, "40"); });
        platform->post([&] { note(posted, "b"); });
        worker = std::thread([&] {
            workerOnMainThread = platform->isMainThread();
            if (!waitFor(timersDone)) return;
            for (int i = 0; i < 200; ++i) platform->post([&, i] { note(posted, "w" + std::to_string(i)); });
            // Posted after the work, so the loop ends only once all of it has run.
            platform->terminate();
        });
    });
    worker.join();

    std::vector<std::string> expected = {"a", "b"};
    for (int i = 0; i < 200; ++i) expected.push_back("w" + std::to_string(i));
    EXPECT_TRUE(launched);
    EXPECT_EQ(posted, expected);
    EXPECT_EQ(timers, (std::vector<std::string>{"0", "40", "120"}));
    EXPECT_TRUE(allOnMainThread);
    EXPECT_FALSE(workerOnMainThread);
}

// A SIGTERM is the other processes' way to ask the launcher to quit: the loop ends, the process
// goes on to clean up.
TEST_F(MainLoopTest, SigtermEndsTheLoopAndNotTheProcess) {
    // runLoop fails the test when the loop outlives its watchdog; the process dying fails it too.
    std::thread sender;
    runLoop([&] { sender = std::thread([] { kill(getpid(), SIGTERM); }); });
    sender.join();

    // The handler stays for the platform's life: a second request ends a second loop.
    runLoop([&] { sender = std::thread([] { kill(getpid(), SIGTERM); }); });
    sender.join();
}

enum class TerminateAt { beforeLoopOnMainThread, beforeLoopFromOtherThread, inLaunchedOnMainThread };

class TerminateTest : public GuiTest, public ::testing::WithParamInterface<TerminateAt> {};

// However early terminate() comes, launched() still runs once and runApplication returns.
TEST_P(TerminateTest, LaunchedRunsOnceAndTheLoopReturns) {
    if (GetParam() == TerminateAt::beforeLoopOnMainThread) platform->terminate();
    if (GetParam() == TerminateAt::beforeLoopFromOtherThread) std::thread([&] { platform->terminate(); }).join();
    int launched = 0;
    runLoop([&] {
        ++launched;
        if (GetParam() == TerminateAt::inLaunchedOnMainThread) platform->terminate();
    });
    EXPECT_EQ(launched, 1);
}

INSTANTIATE_TEST_SUITE_P(When, TerminateTest,
                         ::testing::Values(TerminateAt::beforeLoopOnMainThread, TerminateAt::beforeLoopFromOtherThread,
                                           TerminateAt::inLaunchedOnMainThread));

}  // namespace
}  // namespace varnok::testing
