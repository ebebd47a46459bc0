// Small helpers for the file primitive tests: a resolved root in a temp folder and listings.
#pragma once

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
