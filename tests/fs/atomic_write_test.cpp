/*
 * Checks the file writers on real folders: AtomicWrite below a root, replaceFile without one,
 * writeNewFile for files that must not exist yet, and the calls that flush files and folders. The
 * tests prepare a state, make the call, and then mostly compare both the content and the full
 * folder listing, because a forgotten temporary file shows only in the listing. Error texts are
 * pinned, with the random part of temporary names matched by pattern. UmaskGuard and FileSizeLimit
 * change settings of the whole process until their scope ends, so these tests must not share a
 * process with others running at the same time.
 */
#include "fs/atomic_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "fs_helpers.h"

namespace varnok {
namespace {

using fstest::mklink;
using fstest::names;
using fstest::permBits;
using testing::readFile;
using testing::writeFile;

// The tests use two folders of the fixture, root and outside. They have to be siblings, since one
// case reaches the second through root + "/../outside".
class AtomicWriteTest : public fstest::RootFixture {};

// Sets the umask for one test and restores it.
struct UmaskGuard {
    // umask sets the new mask and returns the previous one, so a single call both saves and
    // changes it.
    explicit UmaskGuard(mode_t m) : old(umask(m)) {}
    ~UmaskGuard() { umask(old); }
    mode_t old;
};

TEST_F(AtomicWriteTest, CreatesWithModeAndLeavesNothingElse) {
    // A fixed mask keeps the expected 0644 independent of the shell the tests are started from.
    UmaskGuard um(022);
    const std::string p = root + "/state.json";
    ASSERT_TRUE(AtomicWrite(root, p, "{\"a\":1}"));
    EXPECT_EQ(readFile(p), "{\"a\":1}");
    EXPECT_EQ(permBits(p), mode_t(0644));
    EXPECT_EQ(names(root), std::set<std::string>{"state.json"});

    // Empty content and content with NUL bytes are written exactly.
    const std::string binary("a\0b\0\xff", 5);
    // The explicit length 5 above matters: built from the literal alone, the string would end at
    // the first NUL and hold just "a". This write and the next also replace a file that already
    // exists.
    ASSERT_TRUE(AtomicWrite(root, p, binary));
    EXPECT_EQ(readFile(p), binary);
    ASSERT_TRUE(AtomicWrite(root, p, ""));
    EXPECT_EQ(readFile(p), "");
    EXPECT_EQ(names(root), std::set<std::string>{"state.json"});
}

TEST_F(AtomicWriteTest, ReplacesByRenameSoOldReadersKeepTheOldContent) {
    const std::string p = root + "/installed.bundle";
    writeFile(p, "old content");
    struct stat before;
    ASSERT_EQ(stat(p.c_str(), &before), 0);
    // Opened before the write. The descriptor stays tied to the old file even after the name
    // points to another one.
    int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    ASSERT_TRUE(AtomicWrite(root, p, "new"));

    // A reader that opened the file before still sees all of the old content: the file was
    // replaced, not truncated and rewritten in place.
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "old content");
    struct stat after;
    ASSERT_EQ(stat(p.c_str(), &after), 0);
    // The old and the new file existed side by side until the rename, so their inode numbers must
    // differ. Equal numbers would mean the file was rewritten in place.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(p), "new");
    EXPECT_EQ(names(root), std::set<std::string>{"installed.bundle"});
}

TEST_F(AtomicWriteTest, RefusalsChangeNothing) {
    writeFile(outside + "/target", "theirs");
    mklink(outside + "/target", root + "/link");
    mklink(outside, root + "/dirlink");
    // Covers a link as the last part, a link as a folder on the way, a path outside the root and
    // one that leaves it through "..". For the folder link the message names the link itself,
    // "/dirlink", not the whole path.
    struct Case {
        std::string path;
        Kind kind;
        std::string msg;
    } cases[] = {
        {root + "/link", Kind::integrity, "Verknüpfungen sind im Clientpfad nicht erlaubt: " + root + "/link"},
        {root + "/dirlink/target", Kind::integrity,
         "Verknüpfungen sind im Clientpfad nicht erlaubt: " + root + "/dirlink"},
        {outside + "/target", Kind::integrity, "Pfad verlässt den Clientordner"},
        {root + "/../outside/target", Kind::integrity, "Pfad verlässt den Clientordner"},
    };
    for (const auto& c : cases) {
        auto r = AtomicWrite(root, c.path, "mine");
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().kind, c.kind) << c.path;
        EXPECT_EQ(r.error().msg, c.msg) << c.path;
    }
    // Neither side may change: the file behind the links keeps its content, no temporary file
    // appears next to it, and the links themselves are still there.
    EXPECT_EQ(readFile(outside + "/target"), "theirs");
    EXPECT_EQ(names(outside), std::set<std::string>{"target"});
    EXPECT_EQ(names(root), (std::set<std::string>{"dirlink", "link"}));
}

TEST_F(AtomicWriteTest, FailedRenameRemovesTheTemporaryFile) {
    // A folder in the target's place: the rename fails after the temporary file is complete.
    const std::string p = root + "/taken";
    std::filesystem::create_directories(p);
    writeFile(p + "/inside", "kept");
    auto r = AtomicWrite(root, p, "data");
    ASSERT_FALSE(r);
    // Failures of a system call carry Kind::none, unlike the refusals above, which are
    // Kind::integrity.
    EXPECT_EQ(r.error().kind, Kind::none);
    std::smatch m;
    // The temporary name is the target's full path plus ".new-" and 32 hex digits, so both lie in
    // the same folder and the rename stays within one file system. The two groups capture the path
    // before the suffix and the rename target; both must equal p.
    const std::regex want("rename (.*)\\.new-[0-9a-f]{32} (.*): is a directory");
    ASSERT_TRUE(std::regex_match(r.error().msg, m, want)) << r.error().msg;
    EXPECT_EQ(m[1].str(), p);
    EXPECT_EQ(m[2].str(), p);
    EXPECT_EQ(names(root), std::set<std::string>{"taken"});
    EXPECT_EQ(readFile(p + "/inside"), "kept");
}

TEST_F(AtomicWriteTest, MissingFolderReportsTheOpen) {
    auto r = AtomicWrite(root, root + "/nofolder/x", "data");
    ASSERT_FALSE(r);
    // The random digits stand in the middle of the message, so its start and its end are compared
    // separately.
    EXPECT_TRUE(r.error().msg.starts_with("open " + root + "/nofolder/x.new-")) << r.error().msg;
    EXPECT_TRUE(r.error().msg.ends_with(": no such file or directory")) << r.error().msg;
    // The missing folder is not created on the way.
    EXPECT_TRUE(names(root).empty());
}

// A file size limit makes write fail with EFBIG even for root: a real short write halfway.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old);
        // Going over the limit raises SIGXFSZ, which by default kills the process. Ignored, it
        // lets write return EFBIG instead, so this has to come before the limit is lowered.
        oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without special rights.
        lim.rlim_cur = bytes;
        ok = setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() {
        // The reverse order of the constructor: the limit goes first, while the signal is still
        // ignored.
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
    }
    rlimit old{};
    sighandler_t oldHandler;
    bool ok = false;
};

TEST_F(AtomicWriteTest, FailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
    const std::string p = root + "/state.json";
    writeFile(p, "old");
    // Declared outside the block so that the limit is gone before the checks run; it would also
    // apply to files that gtest writes.
    Status r;
    {
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok);
        // 65536 bytes against a limit of 4096: the first part fits, then the write fails with the
        // temporary file partly filled.
        r = AtomicWrite(root, p, std::string(64 * 1024, 'n'));
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().msg.starts_with("write " + p + ".new-")) << r.error().msg;
    EXPECT_TRUE(r.error().msg.ends_with(": file too large")) << r.error().msg;
    EXPECT_EQ(readFile(p), "old");
    EXPECT_EQ(names(root), std::set<std::string>{"state.json"});
}

// A staged file: written whole, never over an existing file or through a link, and gone again
// when the write fails halfway.
TEST_F(AtomicWriteTest, WriteNewFileNeverReplacesAndLeavesNoHalfFile) {
    const std::string p = root + "/release.bundle";
    // Writes straight to the final name without a temporary file, as the messages below show: they
    // name the path itself, with no ".new-" suffix.
    ASSERT_TRUE(writeNewFile(p, "signed"));
    EXPECT_EQ(readFile(p), "signed");

    writeFile(outside + "/target", "outside");
    mklink(outside + "/target", root + "/link");
    // The link case must fail although nothing named "link" was written before: the link itself
    // counts as an existing file and is not followed to its target.
    struct Case {
        std::string path, want;
    } cases[] = {
        {p, "open " + p + ": file exists"},
        {root + "/link", "open " + root + "/link: file exists"},
        {root + "/missing/x", "open " + root + "/missing/x: no such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = writeNewFile(c.path, "other");
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().msg, c.want);
    }
    EXPECT_EQ(readFile(p), "signed");
    EXPECT_EQ(readFile(outside + "/target"), "outside");

    Status r;
    {
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok);
        r = writeNewFile(root + "/big", std::string(64 * 1024, 'n'));
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "write " + root + "/big: file too large");
    // "big" is missing from the listing, so the part that fitted below the limit was removed
    // again.
    EXPECT_EQ(names(root), (std::set<std::string>{"link", "release.bundle"}));

    // syncFile takes a path and opens it itself, which is why a missing file is reported as a
    // failed open.
    EXPECT_TRUE(syncFile(p));
    auto s = syncFile(root + "/absent");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().msg, "open " + root + "/absent: no such file or directory");
}

// The publisher's outputs: no root, and a folder that cannot be flushed is an error, not ignored.
TEST_F(AtomicWriteTest, ReplaceFileWithoutARootKeepsTheOldFileOnEveryFailure) {
    const std::string p = outside + "/xplat.bundle";
    writeFile(p, "old");
    int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(replaceFile(p, "new"));
    char buf[16];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "old");
    EXPECT_EQ(readFile(p), "new");
    EXPECT_EQ(names(outside), std::set<std::string>{"xplat.bundle"});

    std::filesystem::create_directories(outside + "/taken");
    struct Case {
        std::string path;
        std::string want;  // the message, the temporary name as <tmp>
    } cases[] = {
        {outside + "/taken", "rename <tmp> " + outside + "/taken: is a directory"},
        {outside + "/nofolder/x", "open <tmp>: no such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = replaceFile(c.path, "data");
        ASSERT_FALSE(r) << c.path;
        // The dots of the path are escaped so that they match only themselves. "rename P.new-(32
        // digits) P: is a directory" thus turns into "rename <tmp> P: is a directory", which can
        // be compared as a whole.
        const std::regex tmp(std::regex_replace(c.path, std::regex("[.]"), "\\.") + "\\.new-[0-9a-f]{32}");
        EXPECT_EQ(std::regex_replace(r.error().msg, tmp, "<tmp>"), c.want);
    }
    EXPECT_EQ(names(outside), (std::set<std::string>{"taken", "xplat.bundle"}));
    // The empty folder in the target's place is neither replaced nor filled.
    EXPECT_TRUE(names(outside + "/taken").empty());
    EXPECT_EQ(readFile(p), "new");
}

TEST_F(AtomicWriteTest, FlushDirReportsWhatSyncDirIgnores) {
    EXPECT_TRUE(flushDir(root));
    auto r = flushDir(root + "/missing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "open " + root + "/missing: no such file or directory");
    writeFile(root + "/file", "x");
    // A path that exists but is no folder already fails at the open, so a regular file is never
    // flushed by mistake.
    r = flushDir(root + "/file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "open " + root + "/file: not a directory");
    // Returns nothing to check; the test only shows that a missing folder does no harm to the
    // caller.
    syncDir(root + "/missing");  // returns quietly
}

}  // namespace
}  // namespace varnok
