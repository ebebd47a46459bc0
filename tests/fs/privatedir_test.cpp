/*
 * Runs ensurePrivateDir and tightenOwnDir on real folders and reads the permission bits back
 * afterwards. Tables of cases set the state with mkdir, chmod and chown, then hand over paths that
 * may end in a slash or name a link. The first function is also judged by its result or error, the
 * second by the folder's mode alone.
 */
#include "fs/privatedir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fs_helpers.h"

namespace varnok {
namespace {

using fstest::mklink;
using fstest::permBits;
using testing::writeFile;

class PrivateDirTest : public fstest::RootFixture {};

// It only has to differ from getuid(): chown takes the bare number, so no account with this id
// need exist.
constexpr uid_t otherUid = 54321;

TEST_F(PrivateDirTest, EnsurePrivateDirCreatesOrTightensOwnFolders) {
    // Under 022 a plain mkdir with 0777 would give 0755, so the 0700 wanted for the new folder
    // cannot come from a stricter inherited mask. The mask belongs to the whole process and is put
    // back at the end.
    const mode_t oldMask = umask(022);
    struct Case {
        std::string name;
        std::string arg;        // path handed over (may differ in form from the folder)
        int existing;           // -1: missing, else mode of an existing folder
        uid_t owner;            // owner of an existing folder
        mode_t want;
    } cases[] = {
        {"new", "new", -1, 0, 0700},
        {"open", "open", 0755, getuid(), 0700},
        {"slash", "slash/", 0750, getuid(), 0700},
        {"sticky", "sticky", 01777, getuid(), 0700},
        {"already", "already", 0700, getuid(), 0700},
    };
    for (const auto& c : cases) {
        const std::string dir = base + "/" + c.name;
        if (c.existing >= 0) {
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            // The umask cuts the mode given to mkdir but not the one given to chmod, so 01777
            // arrives exactly.
            ASSERT_EQ(chmod(dir.c_str(), mode_t(c.existing)), 0);
            ASSERT_EQ(chown(dir.c_str(), c.owner, gid_t(-1)), 0);
        }
        auto r = ensurePrivateDir(base + "/" + c.arg);
        ASSERT_TRUE(r) << c.name << ": " << r.error().msg;
        EXPECT_EQ(permBits(dir), c.want) << c.name;
    }
    umask(oldMask);
}

TEST_F(PrivateDirTest, EnsurePrivateDirRefusesWhatIsNoFolderOfOurs) {
    writeFile(base + "/file", "f");
    // Someone else's folders, however open, are neither used nor changed.
    for (const auto& [name, mode] : {std::pair{"foreign", 0755}, {"open", 0777}, {"locked", 0700}}) {
        // The locked folder already has 0700, so only its owner can be the ground for refusing it.
        ASSERT_EQ(mkdir((base + "/" + name).c_str(), 0700), 0);
        ASSERT_EQ(chmod((base + "/" + name).c_str(), mode_t(mode)), 0);
        ASSERT_EQ(chown((base + "/" + name).c_str(), otherUid, gid_t(-1)), 0);
    }
    std::filesystem::create_directories(base + "/target");
    ASSERT_EQ(chmod((base + "/target").c_str(), 0755), 0);
    // The target is our own folder and would be accepted, and tightened to 0700, if the link were
    // followed.
    mklink(base + "/target", base + "/link");
    mklink(base + "/nowhere", base + "/dangling");
    struct Case {
        std::string path;
        // Kind::other marks a refusal of what was found at the path, Kind::none a failed mkdir.
        Kind kind;
        std::string msg;
    } cases[] = {
        {base + "/file", Kind::other, base + "/file ist kein Ordner"},
        {base + "/foreign", Kind::other, base + "/foreign gehört einem anderen Benutzer"},
        {base + "/open", Kind::other, base + "/open gehört einem anderen Benutzer"},
        {base + "/locked/", Kind::other, base + "/locked/ gehört einem anderen Benutzer"},
        {base + "/link", Kind::other, base + "/link ist kein Ordner"},
        {base + "/dangling", Kind::other, base + "/dangling ist kein Ordner"},
        {base + "/missing/x", Kind::none, "mkdir " + base + "/missing/x: no such file or directory"},
        {base + "/file/x", Kind::none, "mkdir " + base + "/file/x: not a directory"},
    };
    for (const auto& c : cases) {
        auto r = ensurePrivateDir(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().kind, c.kind) << c.path;
        EXPECT_EQ(r.error().msg, c.msg) << c.path;
    }
    EXPECT_EQ(permBits(base + "/target"), mode_t(0755));
    EXPECT_EQ(permBits(base + "/foreign"), mode_t(0755));
    EXPECT_EQ(permBits(base + "/open"), mode_t(0777));
    EXPECT_FALSE(testing::exists(base + "/nowhere"));
}

TEST_F(PrivateDirTest, TightenOwnDirOnlyActsOnTheNamedOwnRealFolder) {
    struct Case {
        std::string dir;      // created with 0755
        std::string arg;      // path handed over
        // In the download and Xplat rows this differs from the end of arg, the latter by case
        // alone, so 0755 must stay. In the linked row both agree, and only the link can hold the
        // change back.
        std::string name;     // expected last element
        uid_t owner;
        mode_t want;
    } cases[] = {
        {"xplat", "xplat", "xplat", getuid(), 0700},
        {"download", "download", "xplat", getuid(), 0755},
        {"Xplat", "Xplat", "xplat", getuid(), 0755},
        {"theirs", "theirs", "theirs", otherUid, 0755},
        {"real", "linked", "linked", getuid(), 0755},
    };
    // Dangles until the last case creates the folder real.
    mklink(base + "/real", base + "/linked");
    for (const auto& c : cases) {
        const std::string dir = base + "/" + c.dir;
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.c_str(), c.owner, gid_t(-1)), 0);
        tightenOwnDir(base + "/" + c.arg, c.name);
        EXPECT_EQ(permBits(dir), c.want) << c.dir;
    }
    tightenOwnDir(base + "/missing", "missing");  // silently nothing
    EXPECT_FALSE(testing::exists(base + "/missing"));
}

}  // namespace
}  // namespace varnok
