// Roll-back protection of the accepted package directory.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "support/tempdir.h"
#include "xplat/state.h"

namespace varnok {
namespace {

using xplattest::directory;
using xplattest::sign;
using testing::TempDir;
using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

// lstat looks at the name itself, so a symbolic link would give its own inode and not that of its
// target.
ino_t inodeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    return st.st_ino;
}

// Gives each test an empty temporary directory with a new state in it, so serials accepted in one
// test cannot affect another.
class AcceptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The assertion must come before *s is read. A fatal failure in SetUp also makes
        // GoogleTest skip the test body, which would otherwise run on an unset state.
        auto s = NewXplatState(t.path());
        ASSERT_TRUE(s) << s.error().msg;
        state = *s;
        key = xplattest::devKey().publicKey();
    }
    std::string acceptedFile() const { return state.path("accepted.bundle"); }

    // Declared before state so that the directory outlives it: members are destroyed in reverse
    // order.
    TempDir t;
    XplatState state;
    PublicKey key;
};

TEST_F(AcceptTest, NothingAcceptedYet) {
    auto a = state.Accepted(key);
    // An empty store is a success without a release, distinct from the error a damaged store
    // gives.
    ASSERT_TRUE(a) << a.error().msg;
    EXPECT_FALSE(a->release);
    EXPECT_EQ(a->raw, "");
}

TEST_F(AcceptTest, StoresFirstAndGrowingSerialsAndRereadsThem) {
    const std::string first = sign(directory(5));
    auto r = state.AcceptNext(first, key);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->Serial, 5);
    // The file holds the signed bytes exactly as they arrived, so the signature can be checked
    // again on each later read.
    EXPECT_EQ(readFile(acceptedFile()), first);

    const std::string next = sign(directory(6, "0.2.0"));
    r = state.AcceptNext(next, key);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(readFile(acceptedFile()), next);

    auto a = state.Accepted(key);
    ASSERT_TRUE(a) << a.error().msg;
    ASSERT_TRUE(a->release);
    EXPECT_EQ(*a->release, directory(6, "0.2.0"));
    EXPECT_EQ(a->raw, next);
}

TEST_F(AcceptTest, SameDirectoryTwiceIsAcceptedAndWrittenOnce) {
    const std::string bytes = sign(directory(5));
    ASSERT_TRUE(state.AcceptNext(bytes, key));
    const ino_t before = inodeOf(acceptedFile());  // an atomic replacement would bring a new inode
    // An equal serial passes only with equal content. The next test offers serial 5 again with
    // another date and is refused.
    auto again = state.AcceptNext(bytes, key);
    ASSERT_TRUE(again) << again.error().msg;
    EXPECT_EQ(again->Serial, 5);
    EXPECT_EQ(inodeOf(acceptedFile()), before);
}

TEST_F(AcceptTest, RefusesOlderOrConflictingDirectoriesAndKeepsTheStoredOne) {
    const std::string stored = sign(directory(5));
    ASSERT_TRUE(state.AcceptNext(stored, key));
    // The serial stays 5 and only the date moves, which is why the expected message reads "5 < 5".
    XplatRelease changed = directory(5);
    changed.PublishedUTC = "2025-03-01T12:00:01Z";
    struct Case {
        const char* name;
        std::string bytes;
        std::string msg;
    };
    const Case cases[] = {
        {"older", sign(directory(4)),
         "Der Server bietet ein älteres oder widersprüchliches Paketverzeichnis an (4 < 5)."},
        {"same serial, other content", sign(changed),
         "Der Server bietet ein älteres oder widersprüchliches Paketverzeichnis an (5 < 5)."},
    };
    for (const auto& c : cases) {
        auto r = state.AcceptNext(c.bytes, key);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), (UpdErr{Kind::integrity, c.msg})) << c.name;
        EXPECT_EQ(readFile(acceptedFile()), stored) << c.name;
    }
}

TEST_F(AcceptTest, ABadDownloadIsRefusedUnchangedAndNotStored) {
    std::string bytes = sign(directory(5));
    bytes.back() ^= 1;  // the document no longer matches its signature
    auto r = state.AcceptNext(bytes, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (UpdErr{Kind::integrity, "Die Signatur des Paketverzeichnisses ist ungültig."}));
    EXPECT_FALSE(testing::exists(acceptedFile()));
}

TEST_F(AcceptTest, DamagedStoredCopyStopsAcceptance) {
    std::string stored = sign(directory(5));
    stored.back() ^= 1;
    writeFile(acceptedFile(), stored);
    auto a = state.Accepted(key);
    ASSERT_FALSE(a);
    // The prefix tells a damaged stored copy from a bad download, which gives the signature text
    // alone.
    EXPECT_EQ(a.error(), (UpdErr{Kind::integrity, "gespeichertes Paketverzeichnis ist ungültig: "
                                                  "Die Signatur des Paketverzeichnisses ist ungültig."}));
    // Serial 9 is properly signed and newer, yet it is refused. Without a verified stored serial
    // there is nothing to compare with, and replacing the damaged file would let damage switch off
    // the roll-back protection.
    auto r = state.AcceptNext(sign(directory(9)), key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), a.error());
    EXPECT_EQ(readFile(acceptedFile()), stored);

    fs::remove(acceptedFile());
    // The link's target does not exist. A check that followed the link would find no file and take
    // this for a first acceptance, so the name itself has to be examined.
    fs::create_symlink(t / "elsewhere", acceptedFile());
    r = state.AcceptNext(sign(directory(9)), key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (UpdErr{Kind::integrity, "accepted.bundle ist keine normale Datei"}));
    EXPECT_TRUE(fs::is_symlink(acceptedFile()));
}

}  // namespace
}  // namespace varnok
