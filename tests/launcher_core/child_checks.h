// What the tests of the launcher's child processes and logs share: a program a stand-in leaves
// running with its output still open, and a link put at a log's place.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "support/tempdir.h"

namespace varnok::launcher::testing {

// A shell line that leaves a program running which holds the script's output open, its pid in
// pidFile.
inline std::string leaveRunning(const std::string& pidFile) {
    return "sleep 60 & echo $! > '" + pidFile + "'\n";
}

struct LeftRunning {
    bool backOnItsOwn = false;  // the work came back while the program still held the output
    bool stillRan = false;      // and left it running
};

// Waits for work; when it is not back within 20 s the program is killed so that the test ends
// either way. The program is killed in every case before this returns.
template <class T>
LeftRunning waitPastTheProgram(std::future<T>& work, const std::string& pidFile) {
    LeftRunning r;
    r.backOnItsOwn = work.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const int pid = std::stoi(varnok::testing::readFile(pidFile));
    r.stillRan = ::kill(pid, 0) == 0;
    ::kill(pid, SIGKILL);
    work.wait();
    return r;
}

// A link at a log's place, to a file outside the logs folder that holds a known text, or to
// none at all.
struct LinkedLog {
    std::string log;
    std::string outside;
    bool targetExists;

    LinkedLog(std::string logPath, std::string outsidePath, bool withTarget)
        : log(std::move(logPath)), outside(std::move(outsidePath)), targetExists(withTarget) {
        if (targetExists) varnok::testing::writeFile(outside, "keep me\n");
        std::filesystem::create_directories(std::filesystem::path(log).parent_path());
        EXPECT_EQ(::symlink(outside.c_str(), log.c_str()), 0) << log;
    }

    // The target is as it was, and the log is a regular file of its own with this content.
    void expectReplaced(const std::string& content, const std::string& name) const {
        EXPECT_EQ(varnok::testing::exists(outside), targetExists) << name;
        if (targetExists) {
            EXPECT_EQ(varnok::testing::readFile(outside), "keep me\n") << name;
        }
        struct stat st;
        ASSERT_EQ(::lstat(log.c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(varnok::testing::readFile(log), content) << name;
    }
};

}  // namespace varnok::launcher::testing
