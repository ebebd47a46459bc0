/*
 * Starts real child processes and checks what they inherit, partly from a parent put into an
 * untidy state on purpose. The DirtyParent fixture sets that state up around each of its tests,
 * which then try spawnChild with different streams and runProgram with programs that report on
 * themselves. The helpers statusField, fdTarget and openFds read /proc from outside, so the child
 * must still be alive when they are called. The plain SpawnChild tests cover the environment,
 * reading output and a program that cannot start.
 */
#include "common/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/subprocess.h"
#include "support/tempdir.h"

namespace varnok {
namespace {

// The parent state a careless runner hands on: a descriptor without close-on-exec, an ignored
// signal and a blocked one. Restored at the end.
class DirtyParent : public ::testing::Test {
protected:
    // An ignored signal and a blocked one both survive exec, and so does a descriptor without
    // close-on-exec. Unless the spawning code resets them, all three would show up in the child.
    void SetUp() override {
        stray_ = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
        ASSERT_GE(stray_, 0);
        struct sigaction ign{};
        ign.sa_handler = SIG_IGN;
        ASSERT_EQ(sigaction(SIGUSR1, &ign, &oldUsr1_), 0);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR2);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &oldMask_), 0);
    }
    void TearDown() override {
        pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
        sigaction(SIGUSR1, &oldUsr1_, nullptr);
        // Still -1 if the open in SetUp failed.
        if (stray_ >= 0) ::close(stray_);
    }
    int stray_ = -1;
    struct sigaction oldUsr1_{};
    sigset_t oldMask_{};
};

// A line reads "SigBlk:", a tab, then the value, so the name's length plus 2 skips the colon and
// the tab. A missing process or field gives "(none)", which matches no expected mask and so fails
// the test visibly.
std::string statusField(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name + ":")) return line.substr(name.size() + 2);
    }
    return "(none)";
}

// The signals a program can name that the child ignores. glibc's posix_spawn leaves its two
// internal signals (32, 33) ignored in every child; no program built on it can use them.
std::string withoutInternalSignals(const std::string& hex) {
    // Signal n is bit n - 1 of the mask, so 32 and 33 are bits 31 and 32. A mask of
    // 0000000180000000 comes out as sixteen zeros, the same width as in /proc.
    unsigned long long bits = std::stoull(hex, nullptr, 16);
    bits &= ~((1ULL << 31) | (1ULL << 32));
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", bits);
    return text;
}

std::string ignoredSignals(pid_t pid) { return withoutInternalSignals(statusField(pid, "SigIgn")); }

// With the error code passed in, a descriptor that is not open gives an empty string instead of an
// exception.
std::string fdTarget(pid_t pid, int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// Reads another process's folder, so the handle used for the listing belongs to the test and is
// not in the set.
std::set<int> openFds(pid_t pid) {
    std::set<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        fds.insert(std::stoi(e.path().filename().string()));
    }
    return fds;
}

TEST_F(DirtyParent, TheChildStartsCleanWhateverItsStreams) {
    testing::TempDir t;
    const std::string logPath = t / "child.log";
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    // A second descriptor on the same file, so the one kept at 3 can be recognised by its target.
    // Both are close-on-exec and reach a child just where a case hands them on.
    const int lock = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    const struct {
        const char* name;
        Stream in, out, err;
        std::vector<std::pair<int, int>> keep;
        std::string outTarget;  // what its stdout names; "pipe:" for a pipe; empty: not checked
    } cases[] = {
        {"null", Stream::null(), Stream::null(), Stream::null(), {}, "/dev/null"},
        {"pipes", Stream::pipe(), Stream::pipe(), Stream::pipe(), {}, "pipe:"},
        {"a file, errors with it", Stream::null(), Stream::descriptor(log), Stream::toOutput(), {}, logPath},
        {"inherited", Stream::inherit(), Stream::inherit(), Stream::inherit(), {}, fdTarget(getpid(), 1)},
        {"a descriptor kept at 3", Stream::null(), Stream::pipe(), Stream::null(), {{3, lock}}, "pipe:"},
    };
    for (const auto& c : cases) {
        SpawnOptions o;
        o.in = c.in, o.out = c.out, o.err = c.err;
        o.keepFds = c.keep;
        // "sleep" is given without a folder and has to be looked up in PATH.
        o.searchPath = true;
        std::string why;
        // Sleeping keeps the child alive while /proc is read; it is ended by the signal below long
        // before the 60 seconds are over.
        ChildProcess child = spawnChild({"sleep", "60"}, o, why);
        ASSERT_GT(child.pid(), 0) << c.name << ": " << why;
        const pid_t pid = child.pid();

        // The set is compared whole, so the fixture's stray descriptor would appear as an extra
        // number.
        std::set<int> expected{0, 1, 2};
        for (const auto& [target, source] : c.keep) expected.insert(target);
        EXPECT_EQ(openFds(pid), expected) << c.name;
        EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000") << c.name;
        EXPECT_EQ(ignoredSignals(pid), "0000000000000000") << c.name;
        const std::string out = fdTarget(pid, 1);
        // The link of a pipe reads "pipe:" plus a number that differs each time, so just its first
        // five characters are compared.
        EXPECT_EQ(c.outTarget == "pipe:" ? out.substr(0, 5) : out, c.outTarget) << c.name;
        if (c.err.kind == Stream::Kind::toOutput) {
            EXPECT_EQ(fdTarget(pid, 2), out) << c.name;
        }
        for (const auto& [target, source] : c.keep) {
            EXPECT_EQ(fdTarget(pid, target), logPath) << c.name;
        }
        // Only the caller's ends of the asked-for pipes are open here.
        EXPECT_EQ(child.in() >= 0, c.in.kind == Stream::Kind::pipe) << c.name;
        EXPECT_EQ(child.out() >= 0, c.out.kind == Stream::Kind::pipe) << c.name;
        EXPECT_EQ(child.err() >= 0, c.err.kind == Stream::Kind::pipe) << c.name;

        EXPECT_TRUE(child.running()) << c.name;
        EXPECT_TRUE(child.kill(SIGTERM)) << c.name;
        // A child ended by a signal reports 128 plus the signal number, here 128 + 15 = 143.
        EXPECT_EQ(child.wait(), 128 + SIGTERM) << c.name;
        EXPECT_FALSE(child.running()) << c.name;
    }
    ::close(log);
    ::close(lock);
}

// runProgram returns after the child has ended, so /proc cannot be read from outside; the programs
// look at themselves through /proc/self instead.
TEST_F(DirtyParent, RunProgramsChildStartsClean) {
    const RunResult status = runProgram({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
    ASSERT_TRUE(status.ok()) << status.error;
    std::istringstream in(status.out);
    std::string blocked, ignored;
    // The kernel lists SigBlk before SigIgn, and grep keeps that order.
    ASSERT_TRUE(std::getline(in, blocked) && std::getline(in, ignored)) << status.out;
    EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
    EXPECT_EQ(withoutInternalSignals(ignored.substr(ignored.find('\t') + 1)), "0000000000000000") << ignored;
    // 3 is the listing's own handle on the folder.
    const RunResult fds = runProgram({"ls", "/proc/self/fd"});
    ASSERT_TRUE(fds.ok()) << fds.error;
    EXPECT_EQ(fds.out, "0\n1\n2\n3\n");
}

// A given env list replaces the parent's environment, and addEnv is then laid over it: B keeps its
// place with the new value, and C is appended.
TEST(SpawnChild, EnvironmentAddedOrReplacedAndLinesAsTheyCome) {
    SpawnOptions o;
    o.out = Stream::pipe();
    o.env = std::vector<std::string>{"A=1", "B=2"};
    o.addEnv = {{"B", "3"}, {"C", "4"}};
    std::string why;
    ChildProcess child = spawnChild({"/usr/bin/env"}, o, why);
    ASSERT_GT(child.pid(), 0) << why;
    std::vector<std::string> lines;
    // The output is read to its end before wait(), so a child with much to say cannot block on a
    // full pipe.
    child.forEachLine([&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"A=1", "B=3", "C=4"}));

    setenv("VARNOK_SPAWN_TEST", "ours", 1);
    SpawnOptions added;
    added.out = Stream::pipe();
    // No env list this time: the name is already in the parent's environment, and the added value
    // must win over it.
    added.addEnv = {{"VARNOK_SPAWN_TEST", "theirs"}};
    ChildProcess second = spawnChild({"/bin/sh", "-c", "echo \"$VARNOK_SPAWN_TEST\""}, added, why);
    // Removed before the assertion, so that a failed start does not leave the variable to later
    // tests.
    unsetenv("VARNOK_SPAWN_TEST");
    ASSERT_GT(second.pid(), 0) << why;
    EXPECT_EQ(second.readAll(), "theirs\n");
    EXPECT_EQ(second.wait(), 0);
}

TEST(SpawnChild, WhatCannotStartSaysWhy) {
    std::string why;
    const ChildProcess child = spawnChild({"/nonexistent/program"}, {}, why);
    EXPECT_EQ(child.pid(), -1);
    // The caller may rely on errno as well as on the text, so spawnChild must not disturb it on
    // the way out.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(why.find("/nonexistent/program"), std::string::npos) << why;
}

}  // namespace
}  // namespace varnok
