/*
 * Checks that makeDirs creates missing parents, accepts folders that exist, gives the requested
 * mode only to folders it creates, and fails at a file on the way.
 */
#include "fs/makedirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/tempdir.h"

namespace varnok {
namespace {

TEST(MakeDirs, CreatesMissingParentsAndAcceptsExistingFolders) {
    testing::TempDir t;
    // A fixed umask makes the expected 0755 independent of the environment. It is put back before
    // the first ASSERT, which could leave the function early.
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

TEST(MakeDirs, PrivateModeOnlyForTheFoldersItMakes) {
    testing::TempDir t;
    ASSERT_EQ(mkdir((t / "open").c_str(), 0755), 0);
    // mkdir reduces its mode by the umask; chmod does not, so the folder surely starts at the 0755
    // checked at the end.
    ASSERT_EQ(chmod((t / "open").c_str(), 0755), 0);
    ASSERT_TRUE(makeDirs(t / "open/x/y", 0700));
    struct stat st;
    for (const char* made : {"open/x", "open/x/y"}) {
        ASSERT_EQ(stat((t / made).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
    ASSERT_EQ(stat((t / "open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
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
