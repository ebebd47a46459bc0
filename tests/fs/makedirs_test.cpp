#include "fs/makedirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/tempdir.h"

namespace varnok {
namespace {

TEST(MakeDirs, CreatesMissingParentsAndAcceptsExistingFolders) {
    testing::TempDir t;
    const mode_t old = umask(022);
    const bool made = static_cast<bool>(makeDirs(t / "a/b/c"));
    umask(old);
    ASSERT_TRUE(made);
    struct stat st;
    ASSERT_EQ(stat((t / "a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(makeDirs(t / "a/b"));
    EXPECT_TRUE(makeDirs(t / "a/b/c/"));
}

TEST(MakeDirs, APrivateModeReachesEveryCreatedFolderButNoExistingOne) {
    testing::TempDir t;
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    const mode_t old = umask(022);
    const bool made = static_cast<bool>(makeDirs(t / "a/b", 0700));
    umask(old);
    ASSERT_TRUE(made);
    for (const auto& [dir, mode] : {std::pair{t.path(), 0755u}, {t / "a", 0700u}, {t / "a/b", 0700u}}) {
        struct stat st;
        ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, mode) << dir;
    }
}

TEST(MakeDirs, AFileOnTheWayFailsAndStaysAFile) {
    testing::TempDir t;
    testing::writeFile(t / "f", "keep");
    const auto r = makeDirs(t / "f/sub");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "mkdir " + (t / "f") + ": not a directory");
    EXPECT_EQ(testing::readFile(t / "f"), "keep");
}

}  // namespace
}  // namespace varnok
