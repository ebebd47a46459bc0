// The launcher log: created on first use, appended afterwards, whole entries from many writers.
#include "core/log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "child_checks.h"
#include "support/tempdir.h"

namespace varnok::launcher {
namespace {

using varnok::testing::readFile;
using varnok::testing::TempDir;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(LauncherLog, CreatesTheFolderThenAppends) {
    TempDir t;
    const Log log(t / "data/logs");
    log("start lang=de");
    log("two\nlines");
    const auto lines = linesOf(readFile(t / "data/logs/launcher.log"));
    ASSERT_EQ(lines.size(), 3u);
    const std::regex entry(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \+0000 start lang=de$)");
    EXPECT_TRUE(std::regex_match(lines[0], entry)) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" two")) << lines[1];
    EXPECT_EQ(lines[2], "lines");
    EXPECT_EQ(Log::stamp(1741529107), "2025-03-09 14:05:07 +0000");
}

TEST(LauncherLog, ThreadsAndProcessesNeverMixEntries) {
    TempDir t;
    const Log log(t / "logs");
    constexpr int kWriters = 4, kEntries = 200;
    const std::string pad(300, 'x');
    auto write = [&](const std::string& who) {
        for (int i = 0; i < kEntries; ++i) log(who + " " + std::to_string(i) + " " + pad);
    };
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            write("process" + std::to_string(p));
            _exit(0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) threads.emplace_back(write, "thread" + std::to_string(w));
    for (auto& th : threads) th.join();
    for (pid_t pid : children) waitpid(pid, nullptr, 0);

    const auto lines = linesOf(readFile(t / "logs/launcher.log"));
    EXPECT_EQ(lines.size(), size_t((kWriters + 2) * kEntries));
    const std::regex entry(R"(^\S+ \S+ \+0000 (thread|process)\d \d+ x{300}$)");
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, entry)) << l;
}

// A link at the log's place, to a file outside or to none: the entry goes into a fresh file in
// the link's place, the target stays as it was, and later entries are appended there.
TEST(LauncherLog, ALinkAtTheLogsPlaceIsReplacedNotWrittenThrough) {
    for (const bool targetExists : {true, false}) {
        TempDir t;
        const testing::LinkedLog link(t / "logs/launcher.log", t / "outside.txt", targetExists);
        const Log log(t / "logs");
        log("first");
        log("second");
        const auto lines = linesOf(readFile(log.path()));
        ASSERT_EQ(lines.size(), 2u);
        link.expectReplaced(lines[0] + "\n" + lines[1] + "\n", targetExists ? "to a file" : "to none");
        EXPECT_TRUE(lines[0].ends_with(" first")) << lines[0];
        EXPECT_TRUE(lines[1].ends_with(" second")) << lines[1];
    }
}

}  // namespace
}  // namespace varnok::launcher
