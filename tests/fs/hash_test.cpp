/*
 * Checks the SHA-256 digests of files and the comparison of a file with an expected size and
 * digest, including what must be refused. The fixture tests use Hash and Matches, which take a
 * root folder and reject links and paths that leave it; the HashFile and HashFd tests work on
 * plain paths and descriptors without a root. Expected digests are written out, come from the
 * sha256sum program, or are computed by sha256Hex over the content in memory.
 */
#include "fs/hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/sha256.h"
#include "fs/fileinfo.h"
#include "fs_helpers.h"

namespace varnok {
namespace {

using fstest::mklink;
using testing::TempDir;
using testing::writeFile;

class HashTest : public fstest::RootFixture {};

// Digests from sha256sum, an implementation independent of ours.
std::string sha256sum(const std::string& path) {
    auto r = runProgram({"sha256sum", path});
    EXPECT_TRUE(r.ok()) << r.error;
    // The program prints the 64 digits first and the file name after them. If it failed, its
    // output may be shorter; substr then returns what there is, and the caller's comparison fails
    // too.
    return r.out.substr(0, 64);
}

TEST_F(HashTest, DigestsOfSmallAndMultiBufferFiles) {
    writeFile(root + "/abc", "abc");
    EXPECT_EQ(*Hash(root, root + "/abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    writeFile(root + "/empty", "");
    // An empty file has a digest as well, that of no bytes, and is not an error.
    EXPECT_EQ(*Hash(root, root + "/empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Sizes around the 1 MiB read buffer, content varying so a lost or repeated chunk shows.
    for (size_t size : {size_t(1) << 20, (size_t(1) << 20) + 1, (size_t(3) << 20) + 17}) {
        // The three sizes are exactly one full buffer, one byte more than that, and three full
        // buffers with a tail of 17 bytes.
        std::string data(size, '\0');
        // The term i / 4096 shifts the values by one every 4 KiB, so neighbouring stretches
        // differ: byte 0 is 0, byte 4096 is 1.
        for (size_t i = 0; i < size; ++i) data[i] = char((i * 7919 + i / 4096) & 0xff);
        const std::string p = root + "/big-" + std::to_string(size);
        writeFile(p, data);
        auto h = Hash(root, p);
        ASSERT_TRUE(h) << h.error().msg;
        EXPECT_EQ(*h, sha256sum(p)) << size;
    }
}

// The kind separates the causes: a file that is not there gives Kind::none with the system's text,
// while a link or a path outside the root gives Kind::integrity.
TEST_F(HashTest, HashRefusesAndReports) {
    writeFile(outside + "/f", "x");
    mklink(outside + "/f", root + "/link");
    struct Case {
        std::string path;
        Kind kind;
        std::string msg;
    } cases[] = {
        {root + "/missing", Kind::none, "open " + root + "/missing: no such file or directory"},
        {root + "/link", Kind::integrity, "Verknüpfungen sind im Clientpfad nicht erlaubt: " + root + "/link"},
        {outside + "/f", Kind::integrity, "Pfad verlässt den Clientordner"},
    };
    for (const auto& c : cases) {
        auto h = Hash(root, c.path);
        ASSERT_FALSE(h) << c.path;
        EXPECT_EQ(h.error().kind, c.kind) << c.path;
        EXPECT_EQ(h.error().msg, c.msg) << c.path;
    }
}

// A difference is an answer, not an error: Matches succeeds with false for a wrong size or digest,
// a missing file or parent folder, and an entry that is no regular file.
TEST_F(HashTest, MatchesOnlyTheExactSignedEntry) {
    const std::string content = "release file";
    const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    writeFile(root + "/pack/a.pck", content);
    const std::string real = *Hash(root, root + "/pack/a.pck");
    ASSERT_EQ(real, sha256sum(root + "/pack/a.pck"));
    std::string upper = real;
    // Upper case names the same digest value but must not match, as the digest is compared as
    // exact text. The cast is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    std::filesystem::create_directories(root + "/folder");
    // Nothing ever opens this pipe for writing, so a Matches that opened it in the ordinary
    // blocking way would hang the test here.
    ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0644), 0);

    const int64_t size = int64_t(content.size());
    struct Case {
        std::string path;
        int64_t size;
        std::string digest;
        bool want;
    } cases[] = {
        {root + "/pack/a.pck", size, real, true},
        {root + "/pack/a.pck", size + 1, real, false},
        {root + "/pack/a.pck", size - 1, real, false},
        {root + "/pack/a.pck", size, emptyDigest, false},
        {root + "/pack/a.pck", size, upper, false},
        {root + "/pack/a.pck", size, real.substr(0, 63), false},
        {root + "/pack/a.pck", size, real + "0", false},
        {root + "/missing.pck", size, real, false},
        {root + "/missing/deeper.pck", size, real, false},
        {root + "/folder", 4096, real, false},
        {root + "/pipe", 0, real, false},
    };
    // Size and digest must both agree, so each is wrong once while the other is right. The digests
    // of 63 and 65 characters rule out a comparison of prefixes.
    for (const auto& c : cases) {
        auto m = Matches(root, c.path, c.size, c.digest);
        ASSERT_TRUE(m) << c.path << ": " << m.error().msg;
        EXPECT_EQ(*m, c.want) << c.path << " size " << c.size << " digest " << c.digest;
    }
}

TEST_F(HashTest, MatchesRefusesLinksAndPathsOutside) {
    writeFile(root + "/pack/a.pck", "x");
    // This link stays inside the root, and its target has the very size and digest asked for
    // below; it is refused for being a link.
    mklink("a.pck", root + "/pack/same.pck");
    // Here the link is a folder on the way to the file. The error names that link and not the full
    // path that was asked for.
    mklink(outside, root + "/bgm");
    const std::string digest = *Hash(root, root + "/pack/a.pck");
    struct Case {
        std::string path, msg;
    } cases[] = {
        {root + "/pack/same.pck", "Verknüpfungen sind im Clientpfad nicht erlaubt: " + root + "/pack/same.pck"},
        {root + "/bgm/a.mp3", "Verknüpfungen sind im Clientpfad nicht erlaubt: " + root + "/bgm"},
        {root + "-x/a.pck", "Pfad verlässt den Clientordner"},
    };
    // The path root + "-x/a.pck" begins with the same characters as root but lies in a sibling
    // folder, so a bare string prefix test would let it through.
    for (const auto& c : cases) {
        auto m = Matches(root, c.path, 1, digest);
        ASSERT_FALSE(m) << c.path;
        EXPECT_EQ(m.error().kind, Kind::integrity);
        EXPECT_EQ(m.error().msg, c.msg);
    }
}

// Content over several read buffers that varies so a lost or repeated block shows.
std::string patterned(size_t size) {
    std::string content(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide 1 MiB, so each 1 MiB block starts
    // at another point of it: byte 0 is 0, byte 1048576 is 192.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    return content;
}

TEST(HashFile, StreamsWholeFile) {
    TempDir t;
    const std::string content = patterned(3 * 1048576 + 17);
    writeFile(t / "f", content);
    const auto h = hashFile(t / "f");
    ASSERT_TRUE(h) << h.error().msg;
    EXPECT_EQ(h->size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(h->sha256, sha256Hex(content));

    const auto missing = hashFile(t / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().msg, "open " + (t / "none") + ": no such file or directory");
}

// A copy made in the same pass as the digest gets every block in order; a failing copy stops it.
TEST(HashFd, HandsEveryBlockToTheCopy) {
    TempDir t;
    const std::string content = patterned(2 * 1048576 + 5);
    writeFile(t / "f", content);
    const auto in = openRegular(t / "f");
    ASSERT_TRUE(in) << in.error().msg;
    std::string copy;
    const auto h = hashFd(in->get(), t / "f", [&](std::string_view block) -> Status {
        copy.append(block);
        return {};
    });
    ASSERT_TRUE(h) << h.error().msg;
    EXPECT_EQ(h->sha256, sha256Hex(content));
    EXPECT_EQ(copy, content);

    // The file is opened afresh so that the second pass starts at its beginning, wherever the
    // first one left its descriptor.
    const auto again = openRegular(t / "f");
    ASSERT_TRUE(again) << again.error().msg;
    int blocks = 0;
    const auto stopped = hashFd(again->get(), t / "f", [&](std::string_view) -> Status {
        ++blocks;
        return std::unexpected(UpdErr{Kind::disk, "copy full"});
    });
    ASSERT_FALSE(stopped);
    // The callback's error comes back unchanged, in kind and text. The count of one below shows
    // that hashing stopped at that block and did not read on.
    EXPECT_EQ(stopped.error(), (UpdErr{Kind::disk, "copy full"}));
    EXPECT_EQ(blocks, 1);
}

// What is planted at a path is judged through the descriptor that was opened, before any read:
// a FIFO would make a plain open wait for a writer for ever, a link would lead elsewhere.
TEST(HashFile, RefusesWhatIsNoRegularFileWithoutWaiting) {
    TempDir t;
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
    writeFile(t / "real", "data");
    // The link leads to a readable regular file, so following it would yield "hashed". The
    // expected text is that of ELOOP, which open reports for a link when told not to follow it.
    ASSERT_EQ(::symlink((t / "real").c_str(), (t / "link").c_str()), 0);
    const struct {
        const char* name;
        std::string want;
    } cases[] = {
        {"fifo", (t / "fifo") + " ist keine normale Datei"},
        {"link", "open " + (t / "link") + ": too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        // The call runs in a child process, since a hanging open would block the whole test
        // program. After 10 seconds the alarm kills the child, and msg is empty.
        const auto msg = fstest::textFromChild(10, [&] {
            const auto h = hashFile(t / c.name);
            return h ? std::string("hashed") : h.error().msg;
        });
        ASSERT_TRUE(msg) << c.name << " was still waiting after 10 s";
        EXPECT_EQ(*msg, c.want) << c.name;
    }
}

}  // namespace
}  // namespace varnok
