// The two runners: what each returns for output, error output, exit codes and start failures;
// the line reader's bound on a line and both readers' end once the child itself has ended.
#include "core/tools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "child_checks.h"
#include "support/tempdir.h"

namespace varnok::launcher {
namespace {

TEST(LauncherTools, OutputErrorsAndStatus) {
    const struct {
        const char* name;
        const char* script;
        int status;
        std::string capture;  // runCapture's bytes
        std::string tool;     // runTool's text
    } cases[] = {
        {"both streams", "echo out; echo err >&2", 0, "out\n", "out\nerr"},
        {"error output only", "echo err >&2", 0, "", "err"},
        {"exit code 3", "printf 'x'; exit 3", 3, "x", "x"},
        {"blanks trimmed by runTool only", "printf '  a b  \\n\\n'", 0, "  a b  \n\n", "a b"},
        {"invalid UTF-8", "printf 'a\\377b'", 0, "a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"a lot of output", "head -c 1000000 /dev/zero | tr '\\0' y", 0, std::string(1000000, 'y'),
         std::string(1000000, 'y')},
    };
    for (const auto& c : cases) {
        const Captured cap = runCapture("/bin/sh", {"-c", c.script});
        EXPECT_EQ(cap.status, c.status) << c.name;
        EXPECT_EQ(cap.output, c.capture) << c.name;
        const Captured tool = runTool("/bin/sh", {"-c", c.script});
        EXPECT_EQ(tool.status, c.status) << c.name;
        EXPECT_EQ(tool.output, c.tool) << c.name;
    }
}

TEST(LauncherTools, AProgramThatCannotStart) {
    const Captured cap = runCapture("/nonexistent/tool", {});
    EXPECT_EQ(cap.status, -1);
    EXPECT_EQ(cap.output, "");
    const Captured tool = runTool("/nonexistent/tool", {"x"});
    EXPECT_EQ(tool.status, -1);
    EXPECT_NE(tool.output.find("No such file or directory"), std::string::npos) << tool.output;
}

// The highest resident size this process has had, in KiB.
long peakKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

// 150 MB without a line feed, then a good line. The reading runs in a forked process so that its
// peak memory is its own; it reports the peak's growth and what it was handed.
TEST(LauncherLines, AHugeLineIsDroppedWithoutBeingHeld) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(report[0]);
        const std::string script = "head -c 157286400 /dev/zero | tr '\\0' x; printf '\\ngood\\n'";
        const auto started = startChild("/bin/sh", {"-c", script});
        if (!started) _exit(1);
        const Child c = *started;
        const long before = peakKiB();
        std::ostringstream seen;
        forEachLine(c.out, [&](std::string_view line) {
            seen << " " << line.size() << ":" << line.substr(0, 8);
        });
        ::close(c.out);
        const int status = waitChild(c.pid);
        const std::string out =
            std::to_string(peakKiB() - before) + " " + std::to_string(status) + seen.str();
        (void)!::write(report[1], out.data(), out.size());
        _exit(0);
    }
    ::close(report[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(report[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    std::istringstream in(out);
    long grownKiB = -1;
    int status = -1;
    std::string rest;
    in >> grownKiB >> status;
    std::getline(in, rest);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(rest, " 4:good") << "the long line is dropped whole, the next one arrives";
    EXPECT_LT(grownKiB, 16 * 1024) << "KiB more at the peak while reading";
}

// The bound on a line: a line at the bound arrives, a longer one is dropped whole (also when it
// spans many reads), each drop is noted once, and the lines after it arrive intact.
TEST(LauncherLines, LinesOverTheBoundAreDroppedAndNoted) {
    const struct {
        const char* name;
        std::string script;
        std::vector<std::string> lines;
        int notes;
    } cases[] = {
        {"at the bound", "printf '12345678\\nab\\n'", {"12345678", "ab"}, 0},
        {"one over", "printf '123456789\\nab\\n'", {"ab"}, 1},
        {"over the bound across many reads",
         "printf 'a\\n'; head -c 300000 /dev/zero; printf '\\nb\\n'; head -c 70000 /dev/zero; printf '\\nc\\n'",
         {"a", "b", "c"}, 2},
        {"a long last line without a line feed", "printf 'a\\n'; head -c 100 /dev/zero", {"a"}, 1},
        {"empty lines count", "printf '\\n\\nx\\n'", {"", "", "x"}, 0},
    };
    for (const auto& c : cases) {
        const auto started = startChild("/bin/sh", {"-c", c.script});
        ASSERT_TRUE(started) << started.error().text;
        const Child child = *started;
        std::vector<std::string> lines;
        int notes = 0;
        LineReading how;
        how.child = child.pid;
        how.maxLine = 8;
        how.note = [&](std::string_view) { ++notes; };
        forEachLine(child.out, [&](std::string_view l) { lines.emplace_back(l); }, how);
        ::close(child.out);
        EXPECT_EQ(waitChild(child.pid), 0) << c.name;
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(notes, c.notes) << c.name;
    }
}

// A program the child started keeps the output open after the child has ended: both runners
// come back with the child's status and what it wrote, and leave the program running.
TEST(LauncherTools, AGrandchildHoldingTheOutputOpenDoesNotHoldTheRunner) {
    for (const bool tool : {false, true}) {
        const char* name = tool ? "runTool" : "runCapture";
        varnok::testing::TempDir t;
        const std::string pidFile = t / "grandchild";
        const std::string script = testing::leaveRunning(pidFile) + "echo out; exit 4";
        std::future<Captured> work = std::async(std::launch::async, [&] {
            return tool ? runTool("/bin/sh", {"-c", script}) : runCapture("/bin/sh", {"-c", script});
        });
        const testing::LeftRunning left = testing::waitPastTheProgram(work, pidFile);
        EXPECT_TRUE(left.backOnItsOwn) << name << " waited for the grandchild";
        EXPECT_TRUE(left.stillRan) << name;
        const Captured got = work.get();
        EXPECT_EQ(got.status, 4) << name;
        EXPECT_EQ(got.output, tool ? "out" : "out\n") << name;
    }
}

}  // namespace
}  // namespace varnok::launcher
