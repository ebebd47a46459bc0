// The launcher log: created on first use, appended afterwards, whole entries from many writers.
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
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

// A FIFO (or any other non-file) at the log's place, with or without a reader: the entry goes
// into a fresh file at once instead of waiting for a reader or feeding one.
TEST(LauncherLog, AFifoAtTheLogsPlaceIsReplacedAndNothingWaits) {
    for (const bool withReader : {false, true}) {
        TempDir t;
        std::filesystem::create_directories(t / "logs");
        const std::string fifo = t / "logs/launcher.log";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        // A reader keeps the FIFO open for writing without blocking; it never gets an entry.
        const int reader = withReader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(10);  // a hang ends the child by SIGALRM, which the check below sees
            Log(t / "logs")("entry");
            ::_exit(0);
        }
        int st = 0;
        ASSERT_EQ(::waitpid(child, &st, 0), child);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "withReader " << withReader << " status " << st;
        struct stat info {};
        ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
        ASSERT_TRUE(S_ISREG(info.st_mode)) << withReader;  // reading a FIFO here would wait
        EXPECT_TRUE(readFile(fifo).ends_with(" entry\n")) << readFile(fifo);
        if (reader >= 0) {
            char buf[64];
            EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "the reader was fed";
            ::close(reader);
        }
    }
}

}  // namespace
}  // namespace varnok::launcher
