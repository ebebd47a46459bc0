// Small helpers for the file primitive tests: a resolved root in a temp folder and listings.
#pragma once
#include <optional>
#include <functional>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "support/tempdir.h"
#include "fs/saferoot.h"

namespace varnok::fstest {

// A temp folder resolved as a root, with a folder "outside" beside the root.
class RootFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto b = SafeRoot(td.path());
        ASSERT_TRUE(b) << b.error().msg;
        base = *b;
        root = base + "/client";
        outside = base + "/outside";
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(outside);
    }
    testing::TempDir td;
    std::string base, root, outside;
};

// Runs fn in a child process and returns the text it produced, or nothing when it had not ended
// after `seconds` (it is killed then): a call that waits for ever shows as nothing.
inline std::optional<std::string> textFromChild(unsigned seconds, const std::function<std::string()>& fn) {
    int p[2];
    if (::pipe(p) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        ::alarm(seconds);
        const std::string out = fn();
        (void)!::write(p[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(p[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return std::nullopt;
    return out;
}

inline std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

inline mode_t permBits(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

inline void mklink(const std::string& target, const std::string& at) {
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
}

}  // namespace varnok::fstest
