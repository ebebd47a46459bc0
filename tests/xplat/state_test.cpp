// The channel folder: opening, small reads with their limits, atomic writes, the skip entry.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "support/tempdir.h"
#include "xplat/state.h"

namespace varnok {
namespace {

using testing::TempDir;
using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

// Reads the mode with lstat, so a link would show its own mode and not its target's. The mask
// 07777 keeps the setuid, setgid and sticky bits, so comparing with 0700 also demands that none of
// them is set.
mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// EXPECT is used because a gtest ASSERT cannot return from a function with a result. On failure a
// default state comes back, and the calling test runs on with the failure recorded.
XplatState openIn(const std::string& dir) {
    auto s = NewXplatState(dir);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().msg);
    return s.value_or(XplatState());
}

TEST(XplatStateOpen, RefusesEmptyAndMissingFolders) {
    auto empty = NewXplatState("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), (UpdErr{Kind::other, "Datenordner fehlt (--state)"}));

    TempDir t;
    auto missing = NewXplatState(t / "nope");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().msg.find("nope"), std::string::npos) << missing.error().msg;
    // A refused open must leave no trace: the named folder is not created on the way to the error.
    EXPECT_FALSE(testing::exists(t / "nope"));
}

// Opens the state through a link and expects each path to be spelled through the real folder, so
// later access no longer depends on the link.
TEST(XplatStateOpen, CreatesPrivateXplatFolderBelowResolvedState) {
    TempDir t;
    fs::create_directories(t / "real");
    fs::create_symlink(t / "real", t / "link");
    const XplatState s = openIn(t / "link");
    // The temporary folder may itself lie behind a link, so the expected prefix is resolved too
    // before the comparison.
    const std::string resolved = fs::canonical(t.path()).string() + "/real";
    EXPECT_EQ(s.root(), resolved);
    EXPECT_EQ(s.dir(), resolved + "/xplat");
    EXPECT_EQ(s.storeDir(), resolved + "/xplat/rollback");
    EXPECT_EQ(modeOf(t / "real/xplat"), 0700u);
}

TEST(XplatStateOpen, TightensExistingXplatFolderAndRefusesAFile) {
    TempDir t;
    fs::create_directories(t / "a/xplat");
    // The mode is set explicitly because the one create_directories gives depends on the process
    // umask.
    chmod((t / "a/xplat").c_str(), 0755);
    openIn(t / "a");
    EXPECT_EQ(modeOf(t / "a/xplat"), 0700u);

    // A plain file occupies the name the channel folder needs; opening must report it and not
    // replace it.
    writeFile(t / "b/xplat", "x");
    auto s = NewXplatState(t / "b");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, Kind::other);
    EXPECT_EQ(s.error().msg, fs::canonical(t / "b").string() + "/xplat ist kein Ordner");
}

// Only the launcher's own data folder, reached by its own name and not through a link, is tightened.
TEST(XplatStateOpen, TightensOnlyARealLauncherDataFolder) {
    // Each row creates `folder` with mode 0755, opens the state as `given`, and checks the mode of
    // the real folder afterwards.
    struct Case {
        std::string folder;     // created with 0755
        std::string given;      // what --state names
        mode_t want;
    };
    const Case cases[] = {
        {"VarnokQX3", "VarnokQX3", 0700},
        {"Other", "Other", 0755},
        {"Target", "VarnokQX3", 0755},  // a link named VarnokQX3 to another folder
    };
    for (const auto& c : cases) {
        TempDir t;
        fs::create_directories(t / c.folder);
        chmod((t / c.folder).c_str(), 0755);
        // Only the third row has differing names, so only there is a link made: VarnokQX3 points
        // to Target, and Target must keep 0755.
        if (c.given != c.folder) fs::create_symlink(t / c.folder, t / c.given);
        openIn(t / c.given);
        EXPECT_EQ(modeOf(t / c.folder), c.want) << c.folder << " via " << c.given;
    }
}

// The limit is inclusive: 65536 bytes are returned whole, while 65537 bytes are an integrity error
// and not a shortened result.
TEST(XplatStateReadSmall, HonoursLimitAndEntryKind) {
    TempDir t;
    const XplatState s = openIn(t.path());
    writeFile(s.path("exact"), std::string(65536, 'a'));
    writeFile(s.path("accepted.bundle"), std::string(65537, 'b'));
    fs::create_directories(s.path("folder"));
    // The link leads to a file that is readable and within the limit, so its refusal below can
    // only come from its being a link.
    fs::create_symlink(s.path("exact"), s.path("link"));

    auto exact = s.readSmall("exact", 65536);
    ASSERT_TRUE(exact);
    ASSERT_TRUE(exact->has_value());
    EXPECT_EQ(**exact, std::string(65536, 'a'));

    auto big = s.readSmall("accepted.bundle", 65536);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), (UpdErr{Kind::integrity, "accepted.bundle ist beschädigt"}));

    for (const char* name : {"folder", "link"}) {
        auto r = s.readSmall(name, 65536);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), (UpdErr{Kind::integrity, std::string(name) + " ist keine normale Datei"}));
    }

    // A missing entry is a success holding an empty optional, which lets callers tell "never
    // written" from "damaged".
    auto missing = s.readSmall("none", 10);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

// Writes the same name twice: the second content must replace the first completely, with nothing
// appended.
TEST(XplatStateWrite, ReplacesWholeFileWithoutLeftovers) {
    TempDir t;
    const XplatState s = openIn(t.path());
    ASSERT_TRUE(s.write("skip-version", "1.0.0\n"));
    ASSERT_TRUE(s.write("skip-version", "2.0.0\n"));
    EXPECT_EQ(readFile(s.path("skip-version")), "2.0.0\n");
    int entries = 0;
    // A temporary file left by either write would raise the count to 2 and fail the name check as
    // well.
    for (const auto& e : fs::directory_iterator(s.dir())) {
        ++entries;
        EXPECT_EQ(e.path().filename(), "skip-version");
    }
    EXPECT_EQ(entries, 1);
}

// The folder is exchanged for a link after the state was opened, so the write has to check the
// folder again and cannot rely on what opening found.
TEST(XplatStateWrite, RefusesALinkedXplatFolder) {
    TempDir t;
    fs::create_directories(t / "state");
    fs::create_directories(t / "elsewhere");
    const XplatState s = openIn(t / "state");
    fs::remove_all(s.dir());
    fs::create_symlink(t / "elsewhere", s.dir());
    auto w = s.write("accepted.bundle", "x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, Kind::integrity);
    // The error alone is not enough; nothing may have been written through the link before it was
    // returned.
    EXPECT_FALSE(testing::exists(t / "elsewhere/accepted.bundle"));
}

TEST(XplatStateSkipped, AcceptsOnlyAThreeNumberVersion) {
    struct Case {
        std::string content;
        std::string want;
    };
    // White space around the version is dropped, but not inside it. 9999 passes as a number and
    // 10000 does not, nor does a leading zero as in 01. The last row is 5 + 60 = 65 bytes: trimmed
    // it would be a valid version, so only the size limit can reject it.
    const Case cases[] = {
        {" 1.4.0\n", "1.4.0"},
        {"0.0.0", "0.0.0"},
        {"9999.10.3\r\n", "9999.10.3"},
        {"1.4", ""},
        {"01.4.0", ""},
        {"1.4.0.0", ""},
        {"10000.0.0", ""},
        {"1.4.0-beta", ""},
        {"1. 4.0", ""},
        {"", ""},
        {"1.4.0" + std::string(60, ' '), ""},  // 65 bytes: over the limit
    };
    // A fresh folder for each row keeps one row's file from deciding the next result.
    for (const auto& c : cases) {
        TempDir t;
        const XplatState s = openIn(t.path());
        writeFile(s.path("skip-version"), c.content);
        EXPECT_EQ(s.Skipped(), c.want) << '"' << c.content << '"';
    }
    // With no skip-version file at all the answer is the same empty string as for unusable
    // content.
    TempDir t;
    EXPECT_EQ(openIn(t.path()).Skipped(), "");
}

}  // namespace
}  // namespace varnok
