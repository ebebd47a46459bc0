#include "common/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <string>
#include <vector>

namespace varnok {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, HandsOverEachLineWhileTheProgramRuns) {
    // The program goes on only once the reader has seen its first line (the reader creates the
    // file it waits for); a runner that handed lines over at the end would let it hang until
    // killAfter, and the last line would never come.
    char dir[] = "/tmp/varnok-run-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string flag = std::string(dir) + "/seen";
    RunOptions o;
    o.killAfter = 30s;
    std::vector<std::string> lines;
    o.onLine = [&](std::string_view l) {
        if (lines.empty()) std::fclose(std::fopen(flag.c_str(), "w"));
        lines.emplace_back(l);
        return true;
    };
    const RunResult r = runProgram(
        {"/bin/sh", "-c", "echo one; while [ ! -e \"$0\" ]; do sleep 0.01; done; printf 'two\\nthree'", flag}, o);
    std::remove(flag.c_str());
    rmdir(dir);
    ASSERT_TRUE(r.ok()) << r.error << " signal " << r.signal;
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(r.out, "one\ntwo\nthree");
}

TEST(RunProgram, StopsTheProgramWhereTheReaderSaysSo) {
    struct Case {
        const char* what;
        bool ownGroup;
    } cases[] = {{"alone", false}, {"with its group", true}};
    for (const Case& c : cases) {
        RunOptions o;
        o.ownProcessGroup = c.ownGroup;
        int seen = 0;
        o.onLine = [&](std::string_view) { return ++seen < 3; };
        const RunResult r = runProgram({"/bin/sh", "-c", "i=0; while :; do i=$((i+1)); echo $i; sleep 0.01; done"}, o);
        EXPECT_TRUE(r.started) << c.what;
        EXPECT_EQ(seen, 3) << c.what;
        EXPECT_EQ(r.signal, SIGKILL) << c.what;
        EXPECT_EQ(r.out.substr(0, 6), "1\n2\n3\n") << c.what;
    }
}

TEST(RunProgram, KillAfterEndsASilentProgramAndItsGroup) {
    RunOptions o;
    o.killAfter = 200ms;
    o.ownProcessGroup = true;
    o.captureStderr = true;
    // The grandchild holds the output pipe open; only a kill of the whole group ends the read.
    const RunResult r = runProgram({"/bin/sh", "-c", "sleep 600 & sleep 600; echo never"}, o);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.out, "");
}

TEST(RunProgram, ReportsWhatCannotStart) {
    const RunResult r = runProgram({"/nonexistent/program"});
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.error.find("/nonexistent/program"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace varnok
