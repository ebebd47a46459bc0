// Which leftovers of a download folder may go, and which folder a fetch uses.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "fixtures.h"
#include "support/tempdir.h"
#include "xplat/download.h"
#include "xplat/state.h"

namespace varnok {
namespace {

using testing::TempDir;
using testing::exists;
using testing::writeFile;
namespace fs = std::filesystem;

// A fixed clock handed to PruneStaleParts, so that the ages in the tests do not depend on when
// they run.
constexpr std::time_t kNow = 1'750'000'000;
constexpr uid_t kOtherUser = 65534;

// lutimes changes the name itself and does not follow a link. The function returns void because
// ASSERT macros can only be used in such functions.
void setMtime(const std::string& p, std::time_t t) {
    const timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(lutimes(p.c_str(), tv), 0) << p;
}

// A set, because directory_iterator yields entries in no fixed order. Names starting with a dot
// are included, which matters for the partials.
std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(dir)) n.insert(e.path().filename().string());
    return n;
}

// A partial's name is a dot, the package file name, 16 lower-case hex digits and ".part". The
// table below breaks this pattern in one place at a time.
std::string part(const std::string& version) { return ".VarnokQX3-linux-x86_64-" + version + ".tar.xz.0123456789abcdef.part"; }

TEST(PruneStaleParts, RemovesOnlyOwnPartialsAnHourOld) {
    struct Entry {
        std::string name;
        std::time_t age;  // seconds before kNow; negative: in the future
        bool removed;
    };
    // The limit is one hour, inclusive: 3600 seconds goes, 59 * 60 = 3540 stays. An age of -600
    // puts the file's time ten minutes after kNow, and such a file is kept. The entries aged 7200
    // that stay are spared for their names alone.
    const Entry entries[] = {
        {part("1.2.0"), 61 * 60, true},
        {part("1.2.1"), 3600, true},
        {part("1.2.2"), 59 * 60, false},
        {part("1.2.3"), -600, false},                                                  // dated in the future
        {".VarnokQX3-macos-1.2.0.dmg.0123456789abcdef.part", 7200, true},
        {".VarnokQX3-linux-x86_64-1.2.0.tar.xz.0123456789ABCDEF.part", 7200, false},  // not our digits
        {".VarnokQX3-linux-x86_64-01.2.0.tar.xz.0123456789abcdef.part", 7200, false},
        {".VarnokQX3-windows-1.2.0.zip.0123456789abcdef.part", 7200, false},
        {"VarnokQX3-linux-x86_64-1.2.0.tar.xz", 7200, false},
        {"notes.part", 7200, false},
    };
    TempDir t;
    const std::string dir = t / "download";
    fs::create_directories(dir);
    for (const auto& e : entries) {
        writeFile(dir + "/" + e.name, "x");
        setMtime(dir + "/" + e.name, kNow - e.age);
    }
    // A folder with a partial's name is not a file and stays.
    fs::create_directories(dir + "/" + part("1.1.0"));
    // Two hours old, so its age cannot be what spares it.
    setMtime(dir + "/" + part("1.1.0"), kNow - 7200);

    // The calls that must remove nothing come first, while the removable files are still there to
    // be taken by mistake.
    EXPECT_TRUE(PruneStaleParts(dir, false, kNow).empty());  // a folder the user chose
    // Ten entries plus the folder named like a partial make 11 names.
    EXPECT_EQ(namesIn(dir).size(), std::size(entries) + 1);

    fs::create_symlink(dir, t / "link");
    EXPECT_TRUE(PruneStaleParts(t / "link", true, kNow).empty());  // reached through a link

    std::vector<std::string> want;
    for (const auto& e : entries) {
        if (e.removed) want.push_back(dir + "/" + e.name);
    }
    // The result is compared element by element, so PruneStaleParts must return full paths in
    // sorted order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(PruneStaleParts(dir, true, kNow), want);
    for (const auto& e : entries) EXPECT_EQ(exists(dir + "/" + e.name), !e.removed) << e.name;
    EXPECT_TRUE(exists(dir + "/" + part("1.1.0")));
}

TEST(PruneOldPackages, KeepsInstalledNewerAndOtherPlatforms) {
    TempDir t;
    const std::string dir = t / "download";
    const std::set<std::string> present{
        "VarnokQX3-linux-x86_64-1.3.0.tar.xz",           // just fetched
        "VarnokQX3-linux-x86_64-1.2.0.tar.xz",           // older: goes
        "VarnokQX3-linux-x86_64-1.2.10.tar.xz",          // older in numeric order: goes
        "VarnokQX3-linux-x86_64-1.1.0.tar.xz",           // the installed version
        "VarnokQX3-linux-x86_64-1.10.0.tar.xz",          // newer in numeric order
        "VarnokQX3-linux-x86_64-1.0.0.dmg",              // wrong extension for the platform
        "VarnokQX3-linux-x86_64-multilib-1.2.0.tar.xz",  // another platform
        "VarnokQX3-macos-1.2.0.dmg",                     // another platform
        "VarnokQX3-linux-x86_64-01.0.0.tar.xz",          // not a name we produce
        ".VarnokQX3-linux-x86_64-1.0.0.tar.xz",
    };
    for (const auto& n : present) writeFile(dir + "/" + n, "x");

    // Three calls that must leave the folder alone: a folder that is not our own, a fetched name
    // belonging to another platform, and a fetched name whose version has only two numbers.
    // Without a valid fetched version there is nothing to measure "older" against.
    EXPECT_TRUE(PruneOldPackages(dir, false, "linux-x86_64", "VarnokQX3-linux-x86_64-1.3.0.tar.xz", "1.1.0-xplat").empty());
    EXPECT_TRUE(PruneOldPackages(dir, true, "linux-x86_64", "VarnokQX3-macos-1.3.0.dmg", "1.1.0-xplat").empty());
    EXPECT_TRUE(PruneOldPackages(dir, true, "linux-x86_64", "VarnokQX3-linux-x86_64-1.3.tar.xz", "1.1.0-xplat").empty());
    EXPECT_EQ(namesIn(dir), present);

    // Versions compare as numbers against the fetched 1.3.0. 1.2.10 is older and goes, while
    // 1.10.0 stays because 10 > 3, although as text it would sort before 1.3.0. 1.1.0 is older too
    // but is kept as the installed version, which is passed with its "-xplat" suffix and still has
    // to match the file name.
    const auto removed =
        PruneOldPackages(dir, true, "linux-x86_64", "VarnokQX3-linux-x86_64-1.3.0.tar.xz", "1.1.0-xplat");
    EXPECT_EQ(removed, (std::vector<std::string>{dir + "/VarnokQX3-linux-x86_64-1.2.0.tar.xz",
                                                 dir + "/VarnokQX3-linux-x86_64-1.2.10.tar.xz"}));
    std::set<std::string> left = present;
    left.erase("VarnokQX3-linux-x86_64-1.2.0.tar.xz");
    left.erase("VarnokQX3-linux-x86_64-1.2.10.tar.xz");
    EXPECT_EQ(namesIn(dir), left);
}

TEST(Cleanup, LeavesFilesOfOtherUsersAndLinks) {
    // Only root may give files away, so without root the test is skipped and not failed.
    if (getuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    TempDir t;
    const std::string dir = t / "download";
    const std::string foreignOld = dir + "/VarnokQX3-linux-x86_64-1.2.0.tar.xz";
    const std::string foreignPart = dir + "/" + part("1.2.0");
    writeFile(foreignOld, "x");
    writeFile(foreignPart, "x");
    ASSERT_EQ(lchown(foreignOld.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(lchown(foreignPart.c_str(), kOtherUser, kOtherUser), 0);
    // Makes the partial old enough to go, which leaves its owner as the only reason to keep it.
    setMtime(foreignPart, kNow - 7200);
    // A link with an old package's name pointing at a file of ours.
    writeFile(t / "mine", "keep");
    fs::create_symlink(t / "mine", dir + "/VarnokQX3-linux-x86_64-1.1.0.tar.xz");

    EXPECT_TRUE(PruneStaleParts(dir, true, kNow).empty());
    // The installed version 0.2.7 matches no file here, so it protects none. Both packages are
    // older than 1.3.0 and stay only because one has another owner and the other is a link.
    EXPECT_TRUE(PruneOldPackages(dir, true, "linux-x86_64", "VarnokQX3-linux-x86_64-1.3.0.tar.xz", "0.2.7").empty());
    EXPECT_TRUE(exists(foreignOld));
    EXPECT_TRUE(exists(foreignPart));
    EXPECT_TRUE(fs::is_symlink(dir + "/VarnokQX3-linux-x86_64-1.1.0.tar.xz"));
    EXPECT_EQ(testing::readFile(t / "mine"), "keep");

    // A download folder of another user is not ours to clean.
    const std::string theirs = t / "theirs";
    writeFile(theirs + "/" + part("1.0.0"), "x");
    setMtime(theirs + "/" + part("1.0.0"), kNow - 7200);
    // Only the folder changes hands. The partial inside still belongs to root and is two hours
    // old, so the folder's owner alone must stop the removal, even with the flag set to true.
    ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_FALSE(ownDownloadDir(theirs, true));
    EXPECT_TRUE(PruneStaleParts(theirs, true, kNow).empty());
    EXPECT_TRUE(exists(theirs + "/" + part("1.0.0")));
}

TEST(RemoveOwnFile, OnlyRegularFiles) {
    TempDir t;
    writeFile(t / "file", "x");
    writeFile(t / "target", "x");
    fs::create_symlink(t / "target", t / "link");
    fs::create_directories(t / "dir");
    // Both names are checked afterwards: a plain unlink would delete the link, and following it
    // would delete the target.
    EXPECT_FALSE(removeOwnFile(t / "link"));
    EXPECT_TRUE(exists(t / "link"));
    EXPECT_TRUE(exists(t / "target"));
    EXPECT_FALSE(removeOwnFile(t / "dir"));
    EXPECT_TRUE(exists(t / "dir"));
    // A missing file gives false, the same answer as a refusal, so true means that a file was
    // really removed.
    EXPECT_FALSE(removeOwnFile(t / "missing"));
    EXPECT_TRUE(removeOwnFile(t / "file"));
    EXPECT_FALSE(exists(t / "file"));
}

TEST(DownloadDirFor, OwnOnlyForTheXplatFolder) {
    TempDir t;
    fs::create_directories(t / "real");
    // The state is reached through a link, so one folder has several spellings and comparing the
    // text alone would not be enough.
    fs::create_symlink(t / "real", t / "state");
    auto s = NewXplatState(t / "state");
    ASSERT_TRUE(s) << s.error().msg;
    const std::string def = s->path("download");
    // fs::relative resolves links in both paths first, so this spelling leads through "real" and
    // not through "state".
    const std::string relToState = fs::relative(t / "state/xplat/download", fs::current_path()).string();
    struct Case {
        std::string out, stateFlag, wantPath;
        bool wantOwn;
    };
    // An empty out selects the default folder. Spellings that lead to that folder come back as def
    // with own set. The sixth row repeats the fourth without a state flag: the path is then kept
    // as typed and not treated as our own. Other folders also keep their spelling, even a relative
    // one.
    const Case cases[] = {
        {"", t / "state", def, true},
        {def, t / "state", def, true},
        {def + "/", t / "state", def, true},
        {t / "state/xplat/download", t / "state", def, true},      // the --state spelling, link unresolved
        {relToState, t / "state", def, true},                      // relative, resolving to it
        {t / "state/xplat/download", "", t / "state/xplat/download", false},
        {t / "Downloads", t / "state", t / "Downloads", false},
        {"rel/out", t / "state", "rel/out", false},
    };
    for (const auto& c : cases) {
        const DownloadDir d = DownloadDirFor(*s, c.out, c.stateFlag);
        EXPECT_EQ(d.path, c.wantPath) << c.out;
        // The pruning tests remove nothing when this flag is false, so a wrong true here would
        // open a folder the user chose to deletion.
        EXPECT_EQ(d.own, c.wantOwn) << c.out;
    }
}

TEST(ApplyDownloadDir, BesideThePackageFolder) {
    EXPECT_EQ(applyDownloadDir("/opt/games/VarnokQX3").path, "/opt/games/.varnok-xplat-download");
    // The trailing slash needs care: parent_path() of a path ending in a slash is the folder
    // itself, which would put the download folder inside the package.
    EXPECT_EQ(applyDownloadDir("/opt/games/VarnokQX3/").path, "/opt/games/.varnok-xplat-download");
    EXPECT_TRUE(applyDownloadDir("/opt/games/VarnokQX3").own);
}

// Reads from the descriptor's current offset until end of file or an error, and leaves the offset
// there. It does not close the descriptor.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
}

TEST(VerifiedPackage, HoldsTheCheckedBytesWhateverHappensToTheName) {
    TempDir t;
    std::string bytes(200000, '\0');
    // The pattern repeats every 253 bytes, which does not divide the 4096-byte buffer of readAll.
    // A block that is lost, doubled or swapped therefore changes the content.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 253);
    const int64_t size = static_cast<int64_t>(bytes.size());
    const std::string sha = sha256Hex(bytes);
    writeFile(t / "pkg", bytes);
    fs::create_directory(t / "dir");
    ASSERT_EQ(::symlink((t / "pkg").c_str(), (t / "link").c_str()), 0);
    const std::string mismatch = "Das geladene Paket stimmt nicht mit der Signatur überein. Es wurde nichts verwendet.";
    // Two sorts of refusal: content that differs from the signed data has kind integrity and one
    // fixed text, while a failed open has kind none and names the path and the system's reason.
    // The link is refused although its target is the right package, so the last part of the path
    // is not followed.
    const struct {
        const char* name;
        std::string path;
        int64_t size;
        std::string sha;
        Kind kind;
        std::string msg;
    } refused[] = {
        {"other digest", t / "pkg", size, sha256Hex("other"), Kind::integrity, mismatch},
        {"other size", t / "pkg", size + 1, sha, Kind::integrity, mismatch},
        {"a folder", t / "dir", size, sha, Kind::integrity, mismatch},
        {"a link to the package", t / "link", size, sha, Kind::none,
         "open " + (t / "link") + ": too many levels of symbolic links"},
        {"missing", t / "none", size, sha, Kind::none, "open " + (t / "none") + ": no such file or directory"},
    };
    for (const auto& c : refused) {
        auto v = VerifiedPackage::open(c.path, c.size, c.sha);
        ASSERT_FALSE(v) << c.name;
        EXPECT_EQ(v.error().kind, c.kind) << c.name;
        EXPECT_EQ(v.error().msg, c.msg) << c.name;
    }

    auto v = VerifiedPackage::open(t / "pkg", size, sha);
    ASSERT_TRUE(v) << v.error().msg;
    writeFile(t / "evil", "other bytes");
    // The rename gives the name "pkg" to another file. An open descriptor still refers to the old
    // one, so the checked bytes stay readable although their name is gone.
    ASSERT_EQ(::rename((t / "evil").c_str(), (t / "pkg").c_str()), 0);
    // The first round leaves the offset at the end, so the second gets the bytes only if fromStart
    // goes back to the beginning.
    for (int round = 1; round <= 2; ++round) {
        auto fd = v->fromStart();
        ASSERT_TRUE(fd) << fd.error().msg;
        EXPECT_EQ(readAll(*fd), bytes) << round;
    }
}

}  // namespace
}  // namespace varnok
