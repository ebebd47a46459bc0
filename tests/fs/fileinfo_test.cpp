/*
 * Exercises the file kind, ownership and identity checks, the moves made through opened folders,
 * the free space figure and the random hex names against a real file system. The fixture tests
 * build their files below base, a resolved temp folder of their own. Identities from dirID are
 * taken before a move and compared after it, which shows that the folder itself changed its name.
 * Expected errors are compared by their text, so a changed wording in the tested code shows up
 * here as a failure.
 */
#include "fs/fileinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/subprocess.h"
#include "fs_helpers.h"
#include "fs/dir_handle.h"
#include "fs/freespace.h"
#include "fs/random.h"

namespace varnok {
namespace {

using fstest::mklink;
using testing::readFile;
using testing::writeFile;

class FileInfoTest : public fstest::RootFixture {};

TEST_F(FileInfoTest, IsRegularOnlyForPlainFiles) {
    writeFile(base + "/file", "12345");
    // The link points at a regular file, so a check that followed links would accept it; isRegular
    // has to judge the entry itself.
    mklink(base + "/file", base + "/link");
    std::filesystem::create_directories(base + "/dir");
    ASSERT_EQ(mkfifo((base + "/pipe").c_str(), 0600), 0);
    struct Case {
        std::string name;
        bool want;
    } cases[] = {{"file", true}, {"link", false}, {"dir", false}, {"pipe", false}, {"missing", false}};
    for (const auto& c : cases) {
        auto info = isRegular(base + "/" + c.name);
        EXPECT_EQ(info.has_value(), c.want) << c.name;
    }
    EXPECT_EQ(isRegular(base + "/file")->st_size, 5);
}

// dirID has three outcomes: an error, success without a value for a path that does not exist, and
// success with the device and inode of a real folder. Hence the double unwrapping: one star for
// the result, one for the optional inside it.
TEST_F(FileInfoTest, DirIDIdentifiesRealFoldersOnly) {
    std::filesystem::create_directories(base + "/dir");
    writeFile(base + "/file", "f");
    mklink(base + "/dir", base + "/link");
    struct stat st;
    ASSERT_EQ(lstat((base + "/dir").c_str(), &st), 0);

    auto d = dirID(base + "/dir");
    ASSERT_TRUE(d) << d.error().msg;
    ASSERT_TRUE(d->has_value());
    EXPECT_EQ(**d, (FileID{uint64_t(st.st_dev), uint64_t(st.st_ino)}));
    EXPECT_EQ(**d, *fileID(st));

    auto missing = dirID(base + "/missing");
    ASSERT_TRUE(missing) << missing.error().msg;
    EXPECT_FALSE(missing->has_value());

    struct Case {
        std::string path, msg;
    } cases[] = {
        {base + "/link", base + "/link ist kein normaler Ordner"},
        {base + "/file", base + "/file ist kein normaler Ordner"},
        {base + "/file/x", "lstat " + base + "/file/x: not a directory"},
    };
    // Below a regular file, lstat fails with "not a directory" instead of "no such file", so
    // "/file/x" counts as an error, while "/missing" above is a success without a value.
    for (const auto& c : cases) {
        auto r = dirID(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().kind, Kind::none) << c.path;
        EXPECT_EQ(r.error().msg, c.msg) << c.path;
    }
}

TEST_F(FileInfoTest, OwnedByMeFollowsTheOwner) {
    writeFile(base + "/mine", "m");
    writeFile(base + "/theirs", "t");
    // A group of -1 leaves the group unchanged. Giving a file to another user needs the privilege
    // to do so, so this test stops here when run as an ordinary user.
    ASSERT_EQ(chown((base + "/theirs").c_str(), 54321, gid_t(-1)), 0);
    EXPECT_TRUE(ownedByMe(*isRegular(base + "/mine")));
    EXPECT_FALSE(ownedByMe(*isRegular(base + "/theirs")));
}

TEST_F(FileInfoTest, ExchangeSwapsTwoFoldersInOneStep) {
    writeFile(base + "/a/only-a", "A");
    writeFile(base + "/b/only-b", "B");
    const auto idA = **dirID(base + "/a");
    const auto idB = **dirID(base + "/b");
    auto dir = DirHandle::open(base);
    ASSERT_TRUE(dir) << dir.error().msg;

    auto r = dir->exchangeWith("a", *dir, "b");
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(readFile(base + "/a/only-b"), "B");
    EXPECT_EQ(readFile(base + "/b/only-a"), "A");
    // Matching contents alone could also come from copied files; the swapped identities show that
    // the two folders traded names.
    EXPECT_EQ(**dirID(base + "/a"), idB);
    EXPECT_EQ(**dirID(base + "/b"), idA);

    // A missing partner fails and leaves the other side where it was.
    auto bad = dir->exchangeWith("a", *dir, "missing");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().msg,
              "renameat2 " + base + "/a " + base + "/missing: no such file or directory");
    // The first exchange already put B's folder at "a", so an untouched "a" holds only-b here, not
    // only-a.
    EXPECT_EQ(readFile(base + "/a/only-b"), "B");
}

TEST_F(FileInfoTest, RenameMovesAFolderOrSaysWhatFailed) {
    writeFile(base + "/a/x", "A");
    const auto idA = **dirID(base + "/a");
    auto dir = DirHandle::open(base);
    ASSERT_TRUE(dir) << dir.error().msg;
    ASSERT_TRUE(dir->renameTo("a", *dir, "b"));
    EXPECT_EQ(**dirID(base + "/b"), idA);
    // The star unwraps the result, so this tests the optional inside: "a" is gone, which dirID
    // reports without an error.
    EXPECT_FALSE(*dirID(base + "/a"));

    auto missing = dir->renameTo("a", *dir, "c");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().msg, "rename " + base + "/a " + base + "/c: no such file or directory");
    // A folder is not renamed over a folder with content.
    writeFile(base + "/d/y", "D");
    // "d" holds y, and rename(2) replaces a folder only when it is empty. The two reads below
    // check that the refused move left both sides whole.
    auto full = dir->renameTo("b", *dir, "d");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().msg, "rename " + base + "/b " + base + "/d: directory not empty");
    EXPECT_EQ(readFile(base + "/b/x"), "A");
    EXPECT_EQ(readFile(base + "/d/y"), "D");
}

// The folders are opened, then the path of one is taken over by a link to an outside folder
// before the move: the move happens in the opened folders, and nothing reaches the outside.
// Names that are not one component inside the folder are refused.
TEST_F(FileInfoTest, MovesStayInTheOpenedFoldersWhenTheirPathsAreReplaced) {
    struct Case {
        const char* what;
        std::function<Status(const DirHandle& work, const DirHandle& other)> move;
        std::string error;               // empty: the move succeeds
        std::set<std::string> work, other;  // entries afterwards, in the opened folders
        std::string lands;               // a file that must be there afterwards, below the test folder
    };
    using W = const DirHandle&;
    // For example, "rename across" takes "a" out of work and puts it into other as "c": work keeps
    // {b}, other has {c, o}, and from-a is found at other-moved/c/from-a. The refused cases expect
    // both folders unchanged.
    const std::vector<Case> cases = {
        {"rename inside", [](W w, W) { return w.renameTo("a", w, "c"); }, "", {"b", "c"}, {"o"}, "work-moved/c/from-a"},
        {"rename across", [](W w, W o) { return w.renameTo("a", o, "c"); }, "", {"b"}, {"c", "o"}, "other-moved/c/from-a"},
        {"exchange inside", [](W w, W) { return w.exchangeWith("a", w, "b"); }, "", {"a", "b"}, {"o"},
         "work-moved/a/from-b"},
        {"exchange across", [](W w, W o) { return w.exchangeWith("a", o, "o"); }, "", {"a", "b"}, {"o"},
         "work-moved/a/from-o"},
        {"rename to a path", [](W w, W) { return w.renameTo("a", w, "../outside/a"); }, "invalid argument", {"a", "b"},
         {"o"}, "work-moved/a/from-a"},
        {"exchange with ..", [](W w, W) { return w.exchangeWith("..", w, "a"); }, "invalid argument", {"a", "b"}, {"o"},
         "work-moved/a/from-a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets a tree of its own, because the moves and the replaced paths would spoil
        // it for the next one.
        const std::string t = base + "/" + randomHex(4).value();
        writeFile(t + "/work/a/from-a", "A");
        writeFile(t + "/work/b/from-b", "B");
        writeFile(t + "/other/o/from-o", "O");
        ASSERT_EQ(::mkdir((t + "/outside").c_str(), 0755), 0);
        // Both folders must be opened before the loop below replaces their paths. Opened
        // afterwards, the paths would already lead to the link.
        auto work = DirHandle::open(t + "/work");
        auto other = DirHandle::open(t + "/other");
        ASSERT_TRUE(work && other);
        for (const char* d : {"work", "other"}) {
            ASSERT_EQ(::rename((t + "/" + d).c_str(), (t + "/" + d + "-moved").c_str()), 0);
            // A relative target is resolved from the folder that holds the link, so t/work and
            // t/other both lead to t/outside from here on.
            mklink("outside", t + "/" + d);
        }

        auto r = c.move(*work, *other);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().msg;
        } else {
            ASSERT_FALSE(r);
            // Only the ending is compared; the text before it is left open, and the test folder
            // has a random name.
            EXPECT_TRUE(r.error().msg.ends_with(": " + c.error)) << r.error().msg;
        }
        EXPECT_EQ(fstest::names(t + "/outside"), std::set<std::string>{});
        EXPECT_TRUE(testing::exists(t + "/" + c.lands));
        EXPECT_EQ(fstest::names(t + "/work-moved"), c.work);
        EXPECT_EQ(fstest::names(t + "/other-moved"), c.other);
    }
}

TEST_F(FileInfoTest, FreeSpaceCountsBlocksAvailableToUsers) {
    // Independent figure from stat(1): available blocks and block size. Other processes write
    // meanwhile, so allow some drift; blocks reserved for root are far larger than the slack.
    auto st = runProgram({"stat", "-f", "-c", "%a %s %f", base});
    ASSERT_TRUE(st.ok()) << st.error;
    unsigned long long avail = 0, bsize = 0, bfree = 0;
    ASSERT_EQ(std::sscanf(st.out.c_str(), "%llu %llu %llu", &avail, &bsize, &bfree), 3);
    auto got = freeSpace(base);
    ASSERT_TRUE(got) << got.error().msg;
    // Working in long double keeps the differences below signed; an unsigned subtraction would
    // wrap round when the measured figure is the smaller one.
    const long double want = (long double)avail * bsize;
    const long double slack = 512.0L * 1024 * 1024;
    EXPECT_LT(std::abs((long double)*got - want), slack) << *got << " vs " << want;
    // The check needs a reserve of more than 1 GiB, twice the 512 MiB slack. A right result lies
    // within 512 MiB of want, so it is then still more than 512 MiB away from the figure with
    // reserved blocks. With a smaller reserve the two cannot be told apart, and the check is
    // skipped.
    if ((long double)(bfree - avail) * bsize > 2 * slack) {
        EXPECT_GT(std::abs((long double)*got - (long double)bfree * bsize), slack) << "counted reserved blocks";
    }

    auto missing = freeSpace(base + "/missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().msg, "statfs " + base + "/missing: no such file or directory");
}

TEST(RandomHex, LengthAlphabetAndFreshness) {
    for (size_t n : {size_t(0), size_t(1), size_t(16), size_t(33)}) {
        const std::string a = randomHex(n).value(), b = randomHex(n).value();
        // The argument counts bytes, and each byte gives two digits: 33 gives 66 characters, and 0
        // gives an empty string, which also passes the alphabet check.
        ASSERT_EQ(a.size(), 2 * n);
        EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
        // Short results may repeat by chance: with 0 bytes both strings are empty, and with 1 byte
        // there are only 256 possible values.
        if (n >= 16) {
            EXPECT_NE(a, b);
        }
    }
}

}  // namespace
}  // namespace varnok
