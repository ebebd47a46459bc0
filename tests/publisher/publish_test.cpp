/*
 * Runs the varnok-publish program as a separate process on throwaway folders and judges it by exit
 * code, output and the feed it leaves on disk. A test builds a client or package, passes it
 * through publish(), which also searches the output for the dev key, then reads the signed bundle
 * back with the dev public key and compares it with what was written. Refusal tests look at the
 * feed before and after the run. The race tests start a second publisher in the background, halt
 * it while it reads large files, act on the feed, and then let it finish.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "fs/chunks.h"
#include "publisher/elf_fixture.h"
#include "support/held_lock.h"
#include "support/tempdir.h"
#include "trust/trust_fixtures.h"
#include "trust/bundle.h"
#include "trust/chunk_index.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using testing::devPublic;
using testing::readFile;
using testing::runBin;
using testing::TempDir;
using testing::writeFile;

const std::string devKeyPath = testing::sourcePath("keys/dev-private.pem");

// Every long line of a PEM body; none of them may ever show up in the tool's output.
void expectNoKeyMaterial(const RunResult& r, const std::string& pem) {
    // Counts the lines that were really searched for, so that the check at the end can tell a
    // clean output from a PEM that held nothing to look for.
    size_t lines = 0;
    size_t pos = 0;
    while (pos < pem.size()) {
        size_t end = pem.find('\n', pos);
        // A last line without a newline ends at the end of the text; pos then becomes size + 1 and
        // the loop stops.
        if (end == std::string::npos) end = pem.size();
        const std::string line = pem.substr(pos, end - pos);
        pos = end + 1;
        // The BEGIN and END lines are no secret, and a short tail of the base64 body could turn up
        // by chance, so both are passed over.
        if (line.size() < 40 || line.starts_with("-----")) continue;
        ++lines;
        EXPECT_EQ(r.out.find(line), std::string::npos) << "key material on stdout";
        EXPECT_EQ(r.err.find(line), std::string::npos) << "key material on stderr";
    }
    // Without this an empty or wrongly read key file would pass, as no line would have been
    // compared. A PEM with five or fewer long lines fails here.
    ASSERT_GT(lines, 5u);
}

// Runs the tool and checks its output for the dev key on each call, whatever key the arguments
// name. A test that uses a different key has to call expectNoKeyMaterial itself with that PEM. The
// start is checked with EXPECT because ASSERT cannot be used in a function that returns a value; a
// run that did not start is still handed back.
RunResult publish(const std::vector<std::string>& args, const RunOptions& opts = {}) {
    RunResult r = runBin("varnok-publish", args, opts);
    EXPECT_TRUE(r.started) << r.error;
    expectNoKeyMaterial(r, readFile(devKeyPath));
    return r;
}

// A client folder as a publisher has it: path -> content.
using Client = std::map<std::string, std::string>;

// The starting point for the release tests: nine files that a release accepts. Tests change a copy
// of it, so a refusal can be put down to that one change. pack/uiscript.pck is empty on purpose of
// coverage: a file of size 0 has to be published too, while removing it makes the release
// incomplete.
Client minimalClient() {
    return {
        {"VarnokQX3.exe", "MZ exe"},       {"README.txt", "readme"},          {"pack/root.pck", "root"},
        {"pack/locale.pck", "locale"},     {"pack/uiscript.pck", ""},         {"config/locale.cfg", "lang=de"},
        {"d3dx9_43.dll", "dll"},           {"upload/shot.jpg", "jpeg"},       {"mark/guild.tga", "tga"},
    };
}

// Makes the top folder itself so that it exists even for an empty client; the subfolders named in
// the paths are left to writeFile.
void writeClient(const std::string& dir, const Client& c) {
    fs::create_directories(dir);
    for (const auto& [p, content] : c) writeFile(dir + "/" + p, content);
}

// Lists files and folders below dir, relative to it. The result is sorted because directory
// iteration has no fixed order, which lets callers compare two listings directly. The + 1 drops
// the slash after dir, so dir must be given without a trailing one. A folder that does not exist
// gives an empty list.
std::vector<std::string> listTree(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string().substr(dir.size() + 1));
    std::sort(out.begin(), out.end());
    return out;
}

// States the expected policy separately from the publisher, so that a change of its rule shows up
// here. Example: "mark/guild.tga" is "seed", "pack/root.pck" and "README.txt" are "replace".
std::string expectedClass(const std::string& path) {
    if (path.starts_with("config/") || path.starts_with("mark/") || path.starts_with("upload/")) return "seed";
    return "replace";
}

TEST(PublishRelease, ManifestRoundTripsAClientOfThousandsOfFiles) {
    TempDir t;
    Client client = minimalClient();
    // With the nine basic files this makes 3009 in all. The number in the content differs per
    // file, so a digest attached to the wrong path would be noticed.
    for (int i = 0; i < 2300; ++i) client["pack/part" + std::to_string(i) + ".pck"] = "pack " + std::to_string(i * 7919);
    // Lengths run from 0 to 49 and start again, which puts 14 empty files into the release: tracks
    // 0, 50, 100 and so on.
    for (int i = 0; i < 700; ++i) client["bgm/track" + std::to_string(i) + ".mp3"] = std::string(static_cast<size_t>(i % 50), 'm');
    writeClient(t / "client", client);

    // The time carries an offset of two hours. It must come back character for character, not
    // converted, even though the field is called PublishedUTC.
    const RunResult r = publish({"release", "--key", devKeyPath, "--serial", "12", "--client", t / "client", "--out",
                                 t / "feed", "--min-patcher", "1.4.5", "--published", "2024-06-01T08:30:00+02:00"});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    auto rel = ReadBundle(readFile(t / "feed/manifest.bundle"), devPublic());
    ASSERT_TRUE(rel) << rel.error().msg;
    EXPECT_EQ(rel->Serial, 12);
    EXPECT_EQ(rel->PublishedUTC, "2024-06-01T08:30:00+02:00");
    EXPECT_EQ(rel->MinPatcher, "1.4.5");
    // Fatal, since the loop below looks only at entries that are in the manifest and would say
    // nothing about a client file that is missing from it.
    ASSERT_EQ(rel->Files.size(), client.size());
    for (const ReleaseFile& f : rel->Files) {
        SCOPED_TRACE(f.Path);
        const auto it = client.find(f.Path);
        ASSERT_NE(it, client.end());
        EXPECT_EQ(f.Size, static_cast<int64_t>(it->second.size()));
        EXPECT_EQ(f.SHA256, sha256Hex(it->second));
        EXPECT_EQ(f.Policy, expectedClass(f.Path));
        EXPECT_EQ(readFile(t / ("feed/releases/12/files/" + f.Path)), it->second);
    }
    // Only the release and the manifest: no staging folder or temporary file is left behind.
    EXPECT_EQ(listTree(t / "feed/releases").front(), "12");
    for (const auto& p : listTree(t / "feed")) EXPECT_EQ(p.find(".partial"), std::string::npos) << p;
    for (const auto& p : listTree(t / "feed")) EXPECT_EQ(p.find(".tmp"), std::string::npos) << p;
    for (const auto& p : listTree(t / "feed")) EXPECT_EQ(p.find(".new-"), std::string::npos) << p;
}

// Across file systems a hard link is impossible; the files are copied and still match.
TEST(PublishRelease, FilesAreCopiedWhereTheyCannotBeLinked) {
    struct stat shm, tmp;
    TempDir t;
    // A hard link needs both names on one device, so the copying path is reached only if /dev/shm
    // and the temp folder report different st_dev values. Where they are the same, or one cannot
    // be examined, there is nothing to test.
    if (stat("/dev/shm", &shm) != 0 || stat(t.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second file system next to the temp folder";
    }
    // mkdtemp replaces the six X in place, so this has to be a writable string and must not be
    // used as a path before the call.
    std::string shmDir = "/dev/shm/varnok-publish-test-XXXXXX";
    ASSERT_NE(mkdtemp(shmDir.data()), nullptr);
    // This folder lies outside TempDir, which therefore will not remove it. The destructor also
    // runs when a failing ASSERT leaves the test early. It is created after mkdtemp and so holds
    // the final name.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{shmDir};
    const Client client = minimalClient();
    writeClient(shmDir + "/client", client);
    const RunResult r = publish({"release", "--key", devKeyPath, "--serial", "8", "--client", shmDir + "/client",
                                 "--out", t / "feed"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // For the nine files of the minimal client the text is "(0 linked, 9 copied)", which proves
    // that the run took the copying path and not the linking one.
    EXPECT_NE(r.out.find("(0 linked, " + std::to_string(client.size()) + " copied)"), std::string::npos) << r.out;
    auto rel = ReadBundle(readFile(t / "feed/manifest.bundle"), devPublic());
    ASSERT_TRUE(rel) << rel.error().msg;
    for (const ReleaseFile& f : rel->Files) {
        const std::string copy = t / ("feed/releases/8/files/" + f.Path);
        EXPECT_EQ(readFile(copy), client.at(f.Path)) << f.Path;
        EXPECT_EQ(sha256Hex(readFile(copy)), f.SHA256) << f.Path;
        struct stat st;
        ASSERT_EQ(stat(copy.c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permissions, which must be exactly
        // rw-r--r--.
        EXPECT_EQ(st.st_mode & 0777, 0644u) << f.Path;
    }
}

TEST(PublishRelease, NextReleaseReplacesTheManifestAndKeepsTheOldFiles) {
    TempDir t;
    Client client = minimalClient();
    writeClient(t / "client", client);
    ASSERT_EQ(publish({"release", "--key", devKeyPath, "--serial", "1", "--client", t / "client", "--out", t / "feed"}).exitCode, 0);
    // Changes one file between the releases, so the content under releases/2 shows that the new
    // client was read.
    writeFile(t / "client/pack/root.pck", "root v2");
    // The key may also come from standard input.
    const RunResult r = publish({"release", "--key", "-", "--serial", "2", "--client", t / "client", "--out", t / "feed"},
                                RunOptions{.input = readFile(devKeyPath)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto rel = ReadBundle(readFile(t / "feed/manifest.bundle"), devPublic());
    ASSERT_TRUE(rel) << rel.error().msg;
    EXPECT_EQ(rel->Serial, 2);
    EXPECT_EQ(readFile(t / "feed/releases/2/files/pack/root.pck"), "root v2");
    EXPECT_TRUE(testing::exists(t / "feed/releases/1/files/pack/root.pck"));

    // A serial that does not grow, or one already published, is refused and changes nothing.
    const std::string before = readFile(t / "feed/manifest.bundle");
    // Serial 2 equals the published one and 1 lies below it. Both are measured against the live
    // serial, so the message names 2 in either case.
    for (const char* serial : {"2", "1"}) {
        const RunResult again =
            publish({"release", "--key", devKeyPath, "--serial", serial, "--client", t / "client", "--out", t / "feed"});
        EXPECT_EQ(again.exitCode, 1);
        EXPECT_NE(again.err.find("must be greater than the published serial 2"), std::string::npos) << again.err;
    }
    // Compares the bytes and not just the serial: a manifest signed anew with the same number
    // would count as a change.
    EXPECT_EQ(readFile(t / "feed/manifest.bundle"), before);
}

TEST(PublishRelease, RefusedClientsWriteNothing) {
    // change spoils an otherwise valid client in the folder it is given; message is the part of
    // stderr that must name the reason.
    struct Case {
        std::string name;
        std::function<void(const std::string& dir)> change;
        std::string message;
    };
    // The first four cases are faults of a single file and their messages start with the path of
    // that file; the last two show only when the release is seen as a whole. CON is a reserved
    // device name on Windows even with an extension, hence the refusal of con.pck.
    const std::vector<Case> cases = {
        {"file outside the layout", [](const std::string& d) { writeFile(d + "/data/x.bin", "x"); },
         "client file \"data/x.bin\": Datei gehört nicht zum erlaubten Clientumfang: \"data/x.bin\""},
        {"device name", [](const std::string& d) { writeFile(d + "/pack/con.pck", "x"); },
         "client file \"pack/con.pck\": unzulässiger Dateipfad: \"pack/con.pck\""},
        {"too deep", [](const std::string& d) { writeFile(d + "/pack/sub/x.pck", "x"); },
         "client file \"pack/sub/x.pck\": unzulässiger Dateipfad: \"pack/sub/x.pck\""},
        {"symbolic link", [](const std::string& d) { ASSERT_EQ(symlink("root.pck", (d + "/pack/link.pck").c_str()), 0); },
         "client file \"pack/link.pck\": not a regular file (symbolic link)"},
        {"required file missing", [](const std::string& d) { fs::remove(d + "/pack/uiscript.pck"); },
         "varnok-publish: Release ist unvollständig: pack/uiscript.pck fehlt"},
        {"paths differing in case", [](const std::string& d) {
             // The two names are one file on Windows but two here, so this case needs a temp
             // folder on a file system that tells case apart. The message names pack/a.pck, the
             // later of the two in byte order.
             writeFile(d + "/pack/A.pck", "a");
             writeFile(d + "/pack/a.pck", "b");
         },
         "varnok-publish: ungültige oder doppelte Dateiangabe: \"pack/a.pck\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        writeClient(t / "client", minimalClient());
        c.change(t / "client");
        const RunResult fresh =
            publish({"release", "--key", devKeyPath, "--serial", "5", "--client", t / "client", "--out", t / "feed"});
        EXPECT_EQ(fresh.exitCode, 1);
        EXPECT_NE(fresh.err.find(c.message), std::string::npos) << fresh.err;
        // A refusal must come before the output folder is made, not be tidied up after it.
        EXPECT_FALSE(testing::exists(t / "feed")) << "the feed folder was created";

        // Into an existing feed: nothing of it changes.
        TempDir t2;
        // The good client and its feed get a folder of their own; the spoiled client in t is then
        // published into that feed.
        writeClient(t2 / "good", minimalClient());
        ASSERT_EQ(publish({"release", "--key", devKeyPath, "--serial", "4", "--client", t2 / "good", "--out", t2 / "feed"}).exitCode, 0);
        const auto treeBefore = listTree(t2 / "feed");
        const std::string manifestBefore = readFile(t2 / "feed/manifest.bundle");
        // Serial 5 is greater than the live 4, so the serial is no ground for refusal and the
        // spoiled client is the only thing wrong with this call.
        const RunResult into =
            publish({"release", "--key", devKeyPath, "--serial", "5", "--client", t / "client", "--out", t2 / "feed"});
        EXPECT_EQ(into.exitCode, 1);
        EXPECT_EQ(listTree(t2 / "feed"), treeBefore);
        EXPECT_EQ(readFile(t2 / "feed/manifest.bundle"), manifestBefore);
    }
}

TEST(PublishRelease, ExcludedFilesAndFoldersAreLeftOut) {
    TempDir t;
    writeClient(t / "client", minimalClient());
    writeFile(t / "client/notes/todo.txt", "x");
    writeFile(t / "client/pack/debug.log", "x");
    writeFile(t / "client/.git/config", "x");
    // Takes the option in three spellings: with a separate value, with an equals sign, and with a
    // single dash. The values are two folder names and one pattern for file names.
    const RunResult r = publish({"release", "--key", devKeyPath, "--serial", "3", "--client", t / "client", "--out",
                                 t / "feed", "--exclude", "notes", "--exclude=*.log", "-exclude", ".git"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto rel = ReadBundle(readFile(t / "feed/manifest.bundle"), devPublic());
    ASSERT_TRUE(rel) << rel.error().msg;
    // Equal counts mean that none of the three extra files got into the manifest, the one in the
    // hidden folder included.
    EXPECT_EQ(rel->Files.size(), minimalClient().size());
    EXPECT_FALSE(testing::exists(t / "feed/releases/3/files/pack/debug.log"));
}

// Bytes that do not repeat, so their chunks are all different.
std::string noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // The generator below stays at zero for good once its state is zero, so the seed is spread and
    // moved off it; seeds 1 to 4 used here all give a nonzero start. The arithmetic wraps at 32
    // bits by design, and the same seed gives the same bytes on each run.
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        // One xorshift step; its lowest byte becomes the next character.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x & 0xff);
    }
    return s;
}

// A client with files around the size from which a file gets a chunk index.
Client clientWithLargeFiles() {
    Client c = minimalClient();
    c["VarnokQX3.exe"] = noise(size_t(2) << 20, 1);
    // Exactly the smallest size that gets an index, and in the next line one byte less. Together
    // they pin the comparison: the first must be indexed, the second must not.
    c["pack/root.pck"] = noise(size_t(chunkIndexMinSize), 2);
    c["pack/locale.pck"] = noise(size_t(chunkIndexMinSize) - 1, 3);
    // 5243213 bytes, an odd length, so the file does not end on a round boundary.
    c["bgm/theme.mp3"] = noise((size_t(5) << 20) + 333, 4);
    return c;
}

TEST(PublishRelease, LargeFilesGetChunkIndexesAtTheirFeedPaths) {
    TempDir t;
    const Client client = clientWithLargeFiles();
    writeClient(t / "client", client);
    const RunResult r = publish({"release", "--key", devKeyPath, "--serial", "21", "--client", t / "client", "--out", t / "feed"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto rel = ReadBundle(readFile(t / "feed/manifest.bundle"), devPublic());
    ASSERT_TRUE(rel) << rel.error().msg;
    std::vector<std::string> indexed;
    for (const ReleaseFile& f : rel->Files) {
        SCOPED_TRACE(f.Path);
        // Worked out for small files as well, because for them the test is that nothing lies at
        // that place.
        const std::string place = t / ("feed/" + chunkIndexReference(21, f.Path));
        if (f.Size < chunkIndexMinSize) {
            EXPECT_FALSE(f.Chunks.has_value());
            EXPECT_FALSE(testing::exists(place));
            continue;
        }
        // Collects the name the index should have, for the comparison with the folder's real
        // content further down.
        indexed.push_back(f.Path + ".vqxc");
        ASSERT_TRUE(f.Chunks.has_value());
        const std::string doc = readFile(place);
        // The signed manifest carries size and digest of the index file itself, so the index is
        // covered by the signature although it lies outside the bundle.
        EXPECT_EQ(f.Chunks->Size, int64_t(doc.size()));
        EXPECT_EQ(f.Chunks->SHA256, sha256Hex(doc));
        auto index = decodeChunkIndex(doc, f.Size);
        ASSERT_TRUE(index) << index.error().msg;
        EXPECT_EQ(index->params, ChunkParams{});
        // Cut as the updater cuts its copy of the file.
        auto chunks = chunkFile(t / ("client/" + f.Path), ChunkParams{});
        ASSERT_TRUE(chunks) << chunks.error().msg;
        // The index must list the same chunks that cutting the client's own file gives. If the two
        // cuttings differed, the updater could not match its local data with the index.
        EXPECT_EQ(index->chunks, *chunks);
    }
    // Sorted in byte order, where capitals come first, so the order of files in the manifest does
    // not matter and the list can be compared with the sorted tree.
    std::sort(indexed.begin(), indexed.end());
    EXPECT_EQ(indexed, (std::vector<std::string>{"VarnokQX3.exe.vqxc", "bgm/theme.mp3.vqxc", "pack/root.pck.vqxc"}));
    // Nothing else under chunks/ but the folders of the indexed files.
    std::vector<std::string> files;
    for (const auto& p : listTree(t / "feed/releases/21/chunks")) {
        // listTree also returns folders such as "bgm" and "pack"; only files are counted.
        if (!fs::is_directory(t / ("feed/releases/21/chunks/" + p))) files.push_back(p);
    }
    EXPECT_EQ(files, indexed);
    EXPECT_NE(r.out.find("chunk indexes: 3 files, "), std::string::npos) << r.out;
}

TEST(PublishRelease, WithoutChunkIndexesOnRequest) {
    TempDir t;
    writeClient(t / "client", clientWithLargeFiles());
    const RunResult r = publish({"release", "--key", devKeyPath, "--serial", "22", "--client", t / "client", "--out",
                                 t / "feed", "--no-chunk-index"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto rel = ReadBundle(readFile(t / "feed/manifest.bundle"), devPublic());
    ASSERT_TRUE(rel) << rel.error().msg;
    for (const ReleaseFile& f : rel->Files) EXPECT_FALSE(f.Chunks.has_value()) << f.Path;
    // Looks at the raw bundle as well as the decoded entries: the word itself must not occur in
    // it.
    EXPECT_EQ(readFile(t / "feed/manifest.bundle").find("chunks"), std::string::npos);
    EXPECT_FALSE(testing::exists(t / "feed/releases/22/chunks"));
    EXPECT_EQ(r.out.find("chunk indexes"), std::string::npos) << r.out;
}

TEST(PublishXplat, PackagesAndDirectoryRoundTrip) {
    TempDir t;
    // Neither package is a real archive. The Linux one does not begin like an xz file, so it is
    // published without a look inside; AnUnreadableLinuxArchiveIsRefused covers the note that goes
    // with this.
    const std::string mac(300000, 'd');
    const std::string linux = "tar" + std::string(5000, 'x');
    writeFile(t / "in/mac.dmg", mac);
    // The argument has the form PLATFORM=FILE:VERSION:MINSYSTEM, so version and minimum system
    // must be split off from the right. "…/a:b/linux.tar.xz:0.3.2:2.31" has to give the file
    // "…/a:b/linux.tar.xz", version 0.3.2 and system 2.31; splitting at the first colon would cut
    // the path at "a".
    writeFile(t / "in/a:b/linux.tar.xz", linux);  // a colon in the file name
    const RunResult r = publish({"xplat", "--key", devKeyPath, "--serial", "9", "--min-xplat", "0.2.0", "--package",
                                 "macos=" + (t / "in/mac.dmg") + ":0.3.1:11.0", "--package",
                                 "linux-x86_64=" + (t / "in/a:b/linux.tar.xz") + ":0.3.2:2.31", "--out", t / "feed",
                                 "--published", "2024-06-01"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto dir = ReadXplatBundle(readFile(t / "feed/xplat/xplat.bundle"), devPublic());
    ASSERT_TRUE(dir) << dir.error().msg;
    EXPECT_EQ(dir->Serial, 9);
    EXPECT_EQ(dir->MinXplat, "0.2.0");
    EXPECT_EQ(dir->PublishedUTC, "2024-06-01");
    // Fatal, because at() below throws when a platform is missing.
    ASSERT_EQ(dir->Platforms.size(), 2u);
    const XplatPackage& m = dir->Platforms.at("macos");
    // The published name is built from platform and version and keeps just the ending of the
    // source file: mac.dmg becomes VarnokQX3-macos-0.3.1.dmg. The path is relative to the feed
    // root.
    EXPECT_EQ(m, (XplatPackage{"0.3.1", "xplat/VarnokQX3-macos-0.3.1.dmg", static_cast<int64_t>(mac.size()),
                               sha256Hex(mac), "11.0"}));
    const XplatPackage& l = dir->Platforms.at("linux-x86_64");
    EXPECT_EQ(l, (XplatPackage{"0.3.2", "xplat/VarnokQX3-linux-x86_64-0.3.2.tar.xz",
                               static_cast<int64_t>(linux.size()), sha256Hex(linux), "2.31"}));
    EXPECT_EQ(readFile(t / ("feed/" + m.Path)), mac);
    EXPECT_EQ(readFile(t / ("feed/" + l.Path)), linux);
    // The full listing, so a temporary file left next to the packages fails the test too.
    EXPECT_EQ(listTree(t / "feed/xplat"),
              (std::vector<std::string>{"VarnokQX3-linux-x86_64-0.3.2.tar.xz", "VarnokQX3-macos-0.3.1.dmg",
                                        "xplat.bundle"}));
}

// Every package the live xplat.bundle names lies in the feed with the signed size and digest.
void expectLiveDirectoryMatches(const std::string& feed, int64_t serial) {
    auto dir = ReadXplatBundle(readFile(feed + "/xplat/xplat.bundle"), devPublic());
    // A failure here ends this helper only; the calling test goes on with its own checks.
    ASSERT_TRUE(dir) << dir.error().msg;
    EXPECT_EQ(dir->Serial, serial);
    for (const auto& [platform, pkg] : dir->Platforms) {
        const std::string bytes = readFile(feed + "/" + pkg.Path);
        EXPECT_EQ(static_cast<int64_t>(bytes.size()), pkg.Size) << platform;
        EXPECT_EQ(sha256Hex(bytes), pkg.SHA256) << platform;
    }
}

TEST(PublishXplat, APublishedPackageFileKeepsItsBytes) {
    const std::string first = "linux package " + std::string(4000, 'a');
    // Each case publishes serial 1 and then serial 2 over it. serialAfter is the serial that must
    // be live at the end: still 1 after a refusal, 2 after success.
    struct Case {
        const char* name;
        std::string linuxBytes;  // republished as linux-x86_64 0.3.1
        bool occupyMacName;      // a folder already sits where the new macOS package would go
        int exit;
        int64_t serialAfter;
    };
    // The differing package has the same length as the first, 4014 bytes, so a comparison by size
    // would take them for equal and the content has to decide. In the second case two things are
    // wrong at once, and the refusal must still leave the Linux package and the live directory
    // alone. Identical bytes under the same name are no conflict and let the run succeed.
    const Case cases[] = {
        {"same name, other bytes", "linux package " + std::string(4000, 'b'), false, 1, 1},
        {"same name, other bytes, later failure", "linux package " + std::string(4000, 'b'), true, 1, 1},
        {"same name, same bytes", first, false, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const std::string feed = t / "feed";
        const std::string published = feed + "/xplat/VarnokQX3-linux-x86_64-0.3.1.tar.xz";
        writeFile(t / "one.tar.xz", first);
        RunResult r = publish({"xplat", "--key", devKeyPath, "--serial", "1", "--min-xplat", "0.2.0", "--package",
                               "linux-x86_64=" + (t / "one.tar.xz") + ":0.3.1:2.31", "--out", feed});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string liveBundle = readFile(feed + "/xplat/xplat.bundle");
        // Writing a file x below the package name turns that name into a folder, which no package
        // file can replace.
        if (c.occupyMacName) writeFile(feed + "/xplat/VarnokQX3-macos-0.3.2.dmg/x", "in the way");

        writeFile(t / "two.tar.xz", c.linuxBytes);
        writeFile(t / "two.dmg", "mac package");
        // The Linux version stays at 0.3.1 and so leads to the name already taken, while the macOS
        // package is new and valid. This shows whether a run refused for one package publishes the
        // other.
        r = publish({"xplat", "--key", devKeyPath, "--serial", "2", "--min-xplat", "0.2.0", "--package",
                     "linux-x86_64=" + (t / "two.tar.xz") + ":0.3.1:2.31", "--package",
                     "macos=" + (t / "two.dmg") + ":0.3.2:11.0", "--out", feed});
        EXPECT_EQ(r.exitCode, c.exit) << r.err;
        // Holds for all three cases, the successful one included: there the new bytes are the same
        // as the old.
        EXPECT_EQ(readFile(published), first);
        expectLiveDirectoryMatches(feed, c.serialAfter);
        if (c.exit != 0) {
            EXPECT_NE(r.err.find("varnok-publish: " + published +
                                 ": another file is already published under this name; published files are never "
                                 "replaced, give the package a new version"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(readFile(feed + "/xplat/xplat.bundle"), liveBundle);
            // Without the folder in the way, no macOS file may appear at all, although that
            // package had no fault of its own. With it, the folder and its x must still be there.
            std::vector<std::string> want{"VarnokQX3-linux-x86_64-0.3.1.tar.xz", "xplat.bundle"};
            if (c.occupyMacName) want = {"VarnokQX3-linux-x86_64-0.3.1.tar.xz", "VarnokQX3-macos-0.3.2.dmg",
                                         "VarnokQX3-macos-0.3.2.dmg/x", "xplat.bundle"};
            EXPECT_EQ(listTree(feed + "/xplat"), want);
        }
    }
}

TEST(PublishXplat, RefusedDirectoriesWriteNothing) {
    TempDir t;
    writeFile(t / "pkg.dmg", "dmg");
    writeFile(t / "empty.dmg", "");
    const std::string pkg = t / "pkg.dmg";
    struct Case {
        std::vector<std::string> extra;
        int exit;
        std::string message;
    };
    // Exit code 1 stands for a directory that was understood and refused, 2 for arguments that
    // cannot be made sense of: a platform named twice or a package without version and system. The
    // near misses show the number formats: version 0.3 lacks its third number, system 11 its
    // second, and an empty package file is refused like a malformed entry.
    const std::vector<Case> cases = {
        {{"--min-xplat", "0.2.0", "--package", "windows=" + pkg + ":0.3.1:11.0"}, 1,
         "varnok-publish: unbekannte Plattform im Paketverzeichnis: \"windows\""},
        {{"--min-xplat", "0.2.0", "--package", "macos=" + pkg + ":0.3:11.0"}, 1,
         "varnok-publish: ungültige Paketangabe für macos"},
        {{"--min-xplat", "0.2.0", "--package", "macos=" + pkg + ":0.3.1:11"}, 1,
         "varnok-publish: ungültige Paketangabe für macos"},
        {{"--min-xplat", "0.2.0", "--package", "macos=" + (t / "empty.dmg") + ":0.3.1:11.0"}, 1,
         "varnok-publish: ungültige Paketangabe für macos"},
        {{"--min-xplat", "0.2", "--package", "macos=" + pkg + ":0.3.1:11.0"}, 1,
         "varnok-publish: ungültiges Paketverzeichnis"},
        {{"--min-xplat", "0.2.0", "--package", "macos=" + pkg + ":0.3.1:11.0", "--package",
          "macos=" + pkg + ":0.3.2:11.0"},
         2, "platform macos given twice"},
        {{"--min-xplat", "0.2.0", "--package", "macos=" + pkg}, 2, "expected PLATFORM=FILE:VERSION:MINSYSTEM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The output folder is shared by all cases and must not exist after any of them, so one
        // that did create it would make the later ones fail as well.
        std::vector<std::string> args{"xplat", "--key", devKeyPath, "--serial", "3", "--out", t / "feed"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = publish(args);
        EXPECT_EQ(r.exitCode, c.exit);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(testing::exists(t / "feed"));
    }
}

// A Linux package archive (one folder VarnokQX3) of the given files.
std::string packArchive(const std::string& dir, const Client& files) {
    // Removes what an earlier call left in the same folder, as those files would otherwise be
    // packed along with the new ones.
    fs::remove_all(dir + "/src");
    writeClient(dir + "/src/VarnokQX3", files);
    const std::string archive = dir + "/package.tar.xz";
    fs::remove(archive);
    // With -C the names in the archive start at "VarnokQX3/" and carry nothing of the temp path.
    // The expected messages quote files in just that form.
    const RunResult t = runProgram({"tar", "-cJf", archive, "-C", dir + "/src", "VarnokQX3"});
    EXPECT_TRUE(t.ok()) << t.err;
    return archive;
}

// The stated minimum system of a Linux package is checked against what the programs and libraries
// in its archive need; a package that could not start where the directory offers it is refused
// before the feed is touched.
TEST(PublishXplat, ALinuxPackageNeedingANewerGlibcThanItStatesIsRefused) {
    testing::ElfSpec updater;
    updater.needed = {"libcurl.so.4", "libc.so.6"};
    // The highest version stands in the middle, so taking the first or the last entry would give a
    // wrong need. The result must be 2.34.
    updater.versions = {{"libc.so.6", {"GLIBC_2.2.5", "GLIBC_2.34", "GLIBC_2.17"}}};
    testing::ElfSpec lib;
    lib.wide = false;
    lib.needed = {"libc.so.6"};
    lib.versions = {{"libc.so.6", {"GLIBC_2.28"}}};
    testing::ElfSpec broken = lib;
    // 30 bytes are less than an ELF header of either class (52 or 64 bytes), but the file still
    // begins as ELF and so must be reported as broken, not passed over as some other kind of file.
    broken.spoil = [](std::string& b, const testing::ElfLayout&) { b.resize(30); };
    const Client package{{"VarnokQX3.sh", "#!/bin/sh\n"},
                         {"varnok-update", testing::buildElf(updater)},
                         {"wine/lib/libwine.so.1", testing::buildElf(lib)}};
    // The valid package plus one unreadable library. Its case states 2.34, which is enough for the
    // other files, so the broken one alone causes the refusal.
    Client damaged = package;
    damaged["wine/lib/wine/x.so"] = testing::buildElf(broken);
    const std::string updaterNeed = "VarnokQX3/varnok-update needs glibc 2.34 (GLIBC_2.34)";
    struct Case {
        const char* name;
        std::string platform;
        Client files;
        std::string minSystem;
        std::string message;  // empty: published
    };
    // Versions are compared number by number: 2.31.9 is below 2.34 because 31 is less than 34, and
    // the third number no longer counts; 2.34.0 is enough for 2.34. In "a library needs more" the
    // two specs change places, so the program is content with 2.28 and the library is the one to
    // be named. A package with no ELF file has no needs and passes with 2.17.
    const Case cases[] = {
        {"far below", "linux-x86_64", package, "2.17", updaterNeed},
        {"one below", "linux-x86_64", package, "2.33", updaterNeed},
        {"multilib too", "linux-x86_64-multilib", package, "2.31.9", updaterNeed},
        {"a library needs more",
         "linux-x86_64",
         {{"varnok-update", testing::buildElf(lib)}, {"wine/lib/libx.so", testing::buildElf(updater)}},
         "2.28",
         "VarnokQX3/wine/lib/libx.so needs glibc 2.34"},
        {"an unreadable ELF file", "linux-x86_64", damaged, "2.34",
         "VarnokQX3/wine/lib/wine/x.so: not a readable ELF file: truncated ELF header"},
        {"exactly", "linux-x86_64", package, "2.34", ""},
        {"above", "linux-x86_64", package, "2.36", ""},
        {"three numbers", "linux-x86_64-multilib", package, "2.34.0", ""},
        {"no ELF file at all", "linux-x86_64", {{"VarnokQX3.sh", "#!/bin/sh\n"}}, "2.17", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const std::string archive = packArchive(t.path(), c.files);
        const RunResult r = publish({"xplat", "--key", devKeyPath, "--serial", "4", "--min-xplat", "0.2.0", "--package",
                                     c.platform + "=" + archive + ":0.3.1:" + c.minSystem, "--out", t / "feed"});
        if (c.message.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            auto dir = ReadXplatBundle(readFile(t / "feed/xplat/xplat.bundle"), devPublic());
            ASSERT_TRUE(dir) << dir.error().msg;
            // The stated value is published as written; "2.34.0" is not shortened to "2.34".
            EXPECT_EQ(dir->Platforms.at(c.platform).MinSystem, c.minSystem);
            continue;
        }
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(testing::exists(t / "feed"));
        // Looks beside the feed, in the folder that also holds the archive, for a folder in which
        // the archive was unpacked and which outlived the refusal.
        for (const auto& e : fs::directory_iterator(t.path())) {
            EXPECT_FALSE(e.path().filename().string().starts_with("varnok-publish-")) << "scratch folder left";
        }
    }
}

// An archive that claims to be xz but cannot be unpacked is refused; a file that is no xz
// archive at all is published as before, with a note that its needs were not checked.
TEST(PublishXplat, AnUnreadableLinuxArchiveIsRefused) {
    TempDir t;
    // The six bytes that open an xz file, followed by rubbish. The literal is in two parts because
    // the hex escape would otherwise take the 7 as another digit, and the length is given because
    // the last byte is zero and would end the string.
    writeFile(t / "cut.tar.xz", std::string("\xfd" "7zXZ\0", 6) + std::string(200, 'x'));
    RunResult r = publish({"xplat", "--key", devKeyPath, "--serial", "4", "--min-xplat", "0.2.0", "--package",
                           "linux-x86_64=" + (t / "cut.tar.xz") + ":0.3.1:2.36", "--out", t / "feed"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("varnok-publish: " + (t / "cut.tar.xz") + ": cannot unpack (xz/tar): "), std::string::npos) << r.err;
    EXPECT_FALSE(testing::exists(t / "feed"));

    // The name ends in .tar.xz but the content does not begin like xz, so the content decides.
    // Serial 4 can be used again because the refused run left no feed.
    writeFile(t / "plain.tar.xz", "not compressed");
    r = publish({"xplat", "--key", devKeyPath, "--serial", "4", "--min-xplat", "0.2.0", "--package",
                 "linux-x86_64=" + (t / "plain.tar.xz") + ":0.3.1:2.17", "--out", t / "feed"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("note: " + (t / "plain.tar.xz") + " is not xz-compressed; what its programs need was not checked"),
              std::string::npos)
        << r.err;
}

TEST(PublishKeys, KeysOtherThanRsa3072AreRefusedAndNeverShown) {
    TempDir t;
    const std::string weakPem = testing::generatedKeyPem("RSA", 2048);
    writeFile(t / "weak.pem", weakPem);
    writeClient(t / "client", minimalClient());
    writeFile(t / "pkg.dmg", "dmg");
    // The document, like the client and the package, is valid, so the key is the only reason left
    // for a refusal.
    writeFile(t / "doc.json", encodeRelease(testing::validRelease()));
    const std::vector<std::vector<std::string>> runs = {
        {"release", "--key", t / "weak.pem", "--serial", "1", "--client", t / "client", "--out", t / "feed"},
        {"xplat", "--key", t / "weak.pem", "--serial", "1", "--min-xplat", "0.1.0", "--package",
         "macos=" + (t / "pkg.dmg") + ":0.3.1:11.0", "--out", t / "feed"},
        {"sign", "--kind", "release", "--key", t / "weak.pem", t / "doc.json", t / "out.bundle"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0]);
        const RunResult r = publish(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("RSA key of 2048 bits; an RSA-3072 key is required"), std::string::npos) << r.err;
        // publish() has searched for the dev key only; the key used in this run needs its own
        // search.
        expectNoKeyMaterial(r, weakPem);
        // Both places are checked after each run, though no single command writes to both.
        EXPECT_FALSE(testing::exists(t / "feed"));
        EXPECT_FALSE(testing::exists(t / "out.bundle"));
    }
    // The same through standard input.
    const RunResult viaStdin = publish({"sign", "--kind", "release", "--key", "-", t / "doc.json", t / "out.bundle"},
                                       RunOptions{.input = weakPem});
    EXPECT_EQ(viaStdin.exitCode, 1);
    expectNoKeyMaterial(viaStdin, weakPem);
    // A missing key file is named, not read.
    const RunResult missing = publish({"sign", "--kind", "release", "--key", t / "nope.pem", t / "doc.json", t / "out.bundle"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("open " + (t / "nope.pem") + ": no such file or directory"), std::string::npos)
        << missing.err;
}

TEST(PublishSignInspect, SignedDocumentIsPrintedBackAndCheckedAsTheUpdaterWould) {
    TempDir t;
    const std::string doc = encodeRelease(testing::validRelease());
    writeFile(t / "doc.json", doc);
    RunResult r = publish({"sign", "--kind", "release", "--key", "-", t / "doc.json", t / "m.bundle"},
                          RunOptions{.input = readFile(devKeyPath)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto rel = ReadBundle(readFile(t / "m.bundle"), devPublic());
    ASSERT_TRUE(rel) << rel.error().msg;
    // Compares the whole release and not single fields, so nothing may be lost between encoding,
    // signing and reading.
    EXPECT_EQ(*rel, testing::validRelease());

    r = publish({"inspect", "--pubkey", testing::sourcePath("keys/dev-public.pem"), t / "m.bundle"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // inspect must print the signed document byte for byte with one newline added, not a newly
    // formatted one.
    EXPECT_EQ(r.out, doc + "\n");

    // Another key: the updater's signature message.
    const std::string otherPem = testing::generatedKeyPem("RSA", 3072);
    const PublicKey otherPub = testing::publicOf(otherPem);
    // A null pointer tells i2d_PUBKEY to allocate the buffer itself; it is released with
    // OPENSSL_free below.
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(otherPub.get(), &der);
    BIO* bio = BIO_new(BIO_s_mem());
    // d2i_PUBKEY moves the pointer it is given past the data it read. It gets this copy, so der
    // still points to the start when it is freed.
    const unsigned char* p = der;
    EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, len);
    PEM_write_bio_PUBKEY(bio, k);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // data points into memory owned by the BIO, so it has to be copied out before BIO_free.
    writeFile(t / "other.pem", std::string(data, static_cast<size_t>(n)));
    BIO_free(bio);
    EVP_PKEY_free(k);
    OPENSSL_free(der);
    r = publish({"inspect", "--pubkey", t / "other.pem", t / "m.bundle"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Die Update-Signatur ist ungültig. Es wurde nichts installiert."), std::string::npos) << r.err;
    // A document whose signature does not match must not be printed, not even along with an error.
    EXPECT_TRUE(r.out.empty());

    // A document the updater would refuse is not signed; the reason is the updater's.
    Release three = testing::validRelease();
    // With three files the document can still be encoded, but it is no acceptable release.
    three.Files.resize(3);
    writeFile(t / "bad.json", encodeRelease(three));
    r = publish({"sign", "--kind", "release", "--key", devKeyPath, t / "bad.json", t / "bad.bundle"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("varnok-publish: ungültiges Releaseverzeichnis"), std::string::npos) << r.err;
    EXPECT_FALSE(testing::exists(t / "bad.bundle"));
    // A valid document with a second JSON value after it. The rest must be noticed, since
    // otherwise text that was never checked would be signed along with it.
    writeFile(t / "x.json", encodeXplat(testing::validXplat()) + "{}");
    r = publish({"sign", "--kind", "xplat", "--key", devKeyPath, t / "x.json", t / "x.bundle"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("ungültiges Paketverzeichnis: zusätzliche Daten"), std::string::npos) << r.err;
    EXPECT_FALSE(testing::exists(t / "x.bundle"));

    // Not a bundle at all.
    writeFile(t / "junk.bundle", "hello world");
    // Runs without --pubkey; the format is refused before it could matter which key is used.
    r = publish({"inspect", t / "junk.bundle"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("not a signed bundle"), std::string::npos) << r.err;
}


// Two publishes on one feed, as real processes.

// What a publish turned away by another one says.
std::string lockRefusal(const std::string& feed) {
    // This is the whole of stderr, newline included. Callers compare it for equality, so any
    // further line of output fails them.
    return "varnok-publish: " + feed + " is being published by another run (it holds " + feed +
           "/.publish.lock); nothing was changed, try again once it has finished\n";
}

int64_t liveSerial(const std::string& feed) {
    auto rel = ReadBundle(readFile(feed + "/manifest.bundle"), devPublic());
    // -1 stands for a bundle that cannot be read or does not verify with the dev key. It is below
    // the serials used here, so losing the manifest shows up as a serial going back.
    return rel ? rel->Serial : -1;
}

int64_t liveXplatSerial(const std::string& feed) {
    auto dir = ReadXplatBundle(readFile(feed + "/xplat/xplat.bundle"), devPublic());
    return dir ? dir->Serial : -1;
}

// Every file of the feed with its content.
std::map<std::string, std::string> feedContent(const std::string& feed) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(feed)) {
        const std::string rel = e.path().string().substr(feed.size() + 1);
        // Folders get a marker in place of content, so an added or missing empty folder makes two
        // snapshots differ as well.
        out[rel] = e.is_regular_file() ? readFile(e.path().string()) : "<folder>";
    }
    return out;
}

// A client whose hashing takes long enough to stop the publisher in the middle of it: sparse
// files of the largest size a release takes, read from start to end.
Client slowClient(const std::string& dir) {
    Client c = minimalClient();
    writeClient(dir, c);
    // The names big0 to big2 are known to Background::stopWhileHashing and to the race test that
    // looks for their indexes; change them together.
    for (int i = 0; i < 3; ++i) {
        const std::string p = dir + "/pack/big" + std::to_string(i) + ".pck";
        writeFile(p, "");
        // Only the length is set, which is why the file has to exist first. The blocks are not
        // written, so the files take up little disk space while a reader still gets every byte as
        // zero.
        fs::resize_file(p, static_cast<uintmax_t>(maxFileSize));
    }
    // The returned map holds the small files only; the big ones exist on disk but not in it.
    return c;
}

// varnok-publish running in the background, its output in files.
struct Background {
    // Greater than zero only while there is a child that has not been waited for. Whatever reaps
    // the child must set this back to -1, or the destructor would signal a number the system may
    // have given to another process.
    pid_t pid = -1;
    // Files instead of pipes, so nobody has to read along while the child runs or is stopped.
    std::string outFile, errFile;

    // Does not report a failed start by itself; the caller has to check pid. dir must exist, since
    // the child's output files are opened in it.
    Background(const std::vector<std::string>& args, const std::string& dir) : outFile(dir + "/bg.out"), errFile(dir + "/bg.err") {
        std::vector<std::string> argv{testing::binPath("varnok-publish")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        // Done only after argv is complete: the pointers lead into its strings, and a later
        // insertion could move them.
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Standard input is empty, so a key cannot be handed over with "--key -" here.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn returns the error itself, and after a failure the value left in pid is not
        // specified, hence the reset.
        if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Background() {
        // Covers a test that fails before finish(): the child may still be stopped, and it has to
        // be ended and reaped so that it no longer works in a folder about to be deleted.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::kill(pid, SIGCONT);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Whether it has a file open whose path ends in suffix.
    bool hasOpen(const std::string& suffix) const {
        std::error_code ec;
        // Reads the links in /proc, so this works on Linux only. If the process has ended, the
        // error code leaves the range empty and the answer is false.
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            std::error_code ec2;
            const std::string target = fs::read_symlink(e.path(), ec2).string();
            // The child may close a file between the listing and the reading of its link; such an
            // entry is skipped.
            if (!ec2 && target.ends_with(suffix)) return true;
        }
        return false;
    }

    // Stops it once it reads one of the client's big files; false when it ended first.
    bool stopWhileHashing() {
        // Asks again and again with a short pause, as there is no message from the child to wait
        // for. It has no time limit of its own: it ends when a big file is open or the child is
        // gone.
        while (true) {
            for (int i = 0; i < 3; ++i) {
                if (hasOpen("/pack/big" + std::to_string(i) + ".pck")) {
                    ::kill(pid, SIGSTOP);
                    return true;
                }
            }
            // 0 means that the child is still running. Any other result means it has ended and
            // this call has reaped it, so pid must be cleared here.
            if (::waitpid(pid, nullptr, WNOHANG) != 0) {
                pid = -1;
                return false;
            }
            ::usleep(500);
        }
    }

    // Lets it go on and waits for its end; the exit status.
    int finish() {
        ::kill(pid, SIGCONT);
        // Call this only while pid is a running or stopped child. With -1, kill would address
        // every process the user may signal.
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        // A child ended by a signal has no exit code and gives -1, which no test mistakes for
        // success or a normal refusal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string err() const { return readFile(errFile); }
};

TEST(PublishLock, AHeldFeedLockRefusesEveryPublishAndChangesNothing) {
    TempDir t;
    const std::string feed = t / "feed";
    writeClient(t / "client", minimalClient());
    writeFile(t / "one.dmg", "mac package one");
    writeFile(t / "two.dmg", "mac package two");
    // Both kinds of publish have to have gone through once, so that the refused runs have a live
    // manifest and a live package directory they could damage.
    ASSERT_EQ(publish({"release", "--key", devKeyPath, "--serial", "1", "--client", t / "client", "--out", feed}).exitCode, 0);
    ASSERT_EQ(publish({"xplat", "--key", devKeyPath, "--serial", "1", "--min-xplat", "0.2.0", "--package",
                       "macos=" + (t / "one.dmg") + ":0.3.1:11.0", "--out", feed})
                  .exitCode,
              0);
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"release", {"release", "--key", devKeyPath, "--serial", "2", "--client", t / "client", "--out", feed}},
        {"xplat",
         {"xplat", "--key", devKeyPath, "--serial", "2", "--min-xplat", "0.2.0", "--package",
          "macos=" + (t / "two.dmg") + ":0.3.2:11.0", "--out", feed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, because the case before ends with a publish that changes the
        // feed.
        const auto before = feedContent(feed);
        {
            // The lock is held until the end of this block. The snapshot compared inside it covers
            // the lock file as well.
            testing::HeldLock held(feed + "/.publish.lock");
            const RunResult r = publish(c.args);
            EXPECT_EQ(r.exitCode, 1);
            // Equality with the full text shows that the run stopped at the lock and reported
            // nothing else.
            EXPECT_EQ(r.err, lockRefusal(feed));
            EXPECT_EQ(feedContent(feed), before);
        }
        // Once the other run has ended, the same publish goes through.
        const RunResult r = publish(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    EXPECT_EQ(liveSerial(feed), 2);
    EXPECT_EQ(liveXplatSerial(feed), 2);
}

// Release 1 is live; the publish of release 2 from a big client is stopped while it reads the
// client.
class PublishRace : public ::testing::Test {
protected:
    void SetUp() override {
        writeClient(t / "small", minimalClient());
        slowClient(t / "big");
        ASSERT_EQ(publish({"release", "--key", devKeyPath, "--serial", "1", "--client", t / "small", "--out", feed}).exitCode, 0);
        // Taken before the second publisher starts, so it contains nothing of that run's staging
        // files.
        treeBefore = listTree(feed);
        // Its output goes to the temp folder and not into the feed, where it would disturb the
        // listings.
        low = std::make_unique<Background>(
            std::vector<std::string>{"release", "--key", devKeyPath, "--serial", "2", "--client", t / "big", "--out", feed},
            t.path());
        // A fatal failure in SetUp keeps the test body from running, so finish() is not reached
        // without a live child.
        ASSERT_GT(low->pid, 0);
        ASSERT_TRUE(low->stopWhileHashing()) << "the publish ended before it could be stopped: " << low->err();
    }

    // The order of these members matters. feed is built from t, so t comes first; low comes last
    // and is destroyed first, which ends the child before its folder is removed.
    TempDir t;
    const std::string feed = t / "feed";
    std::vector<std::string> treeBefore;
    std::unique_ptr<Background> low;
};

// A publish of a higher serial comes while the lower one is stopped. Whoever finishes last, the
// live serial never goes back.
TEST_F(PublishRace, ALowerSerialFinishingSecondNeverTakesTheFeedBack) {
    // Runs to its end while the lower one is stopped; a stopped process keeps its lock. With a
    // serial of 3 against the live 1, only that lock stands in its way.
    const RunResult high = publish({"release", "--key", devKeyPath, "--serial", "3", "--client", t / "small", "--out", feed});
    const int64_t afterHigh = liveSerial(feed);
    const int lowExit = low->finish();
    const int64_t afterLow = liveSerial(feed);
    // Checked first and apart from the exact values below, as this is the rule that must hold even
    // if the way two runs are kept apart changes.
    EXPECT_GE(afterLow, afterHigh) << "the live serial went back from " << afterHigh << " to " << afterLow;

    // The one that came second was turned away at once, with nothing of it in the feed.
    EXPECT_EQ(high.exitCode, 1);
    EXPECT_EQ(high.err, lockRefusal(feed));
    EXPECT_FALSE(testing::exists(feed + "/releases/3"));
    EXPECT_EQ(lowExit, 0) << low->err();
    EXPECT_EQ(afterLow, 2);
    // The big files got their indexes: the same publish stopped by a failure (below) has written
    // them into its staging folder before it fails.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(testing::exists(feed + "/releases/2/chunks/pack/big" + std::to_string(i) + ".pck.vqxc")) << i;
    }
    for (const auto& p : listTree(feed)) EXPECT_EQ(p.find(".partial"), std::string::npos) << p;
}

// A manifest uploaded by hand (signed with "varnok-publish sign", which takes no lock) while the
// publish of a lower serial is under way: that publish refuses to switch the feed back.
TEST_F(PublishRace, AManifestReplacedDuringAPublishIsNotSwitchedBack) {
    Release five = testing::validRelease();
    // Higher than both the live 1 and the 2 of the halted run, so that run was allowed when it
    // began and no longer is when it wants to switch.
    five.Serial = 5;
    auto signedFive = SignBundle(BundleKind::release, encodeRelease(five), testing::devKey());
    ASSERT_TRUE(signedFive) << signedFive.error().msg;
    writeFile(t / "upload.bundle", *signedFive);
    // A rename within one file system replaces the manifest in a single step, and it works
    // although the halted publish holds the lock.
    ASSERT_EQ(::rename((t / "upload.bundle").c_str(), (feed + "/manifest.bundle").c_str()), 0);

    // The serial has to be compared a second time just before the switch. The comparison at the
    // start saw serial 1 and let 2 pass; only the later one sees 5.
    EXPECT_EQ(low->finish(), 1);
    EXPECT_NE(low->err().find("varnok-publish: manifest.bundle changed during this publish: --serial 2 must be greater "
                             "than the published serial 5"),
              std::string::npos)
        << low->err();
    EXPECT_EQ(liveSerial(feed), 5);
    // Written as a plain comparison so that a failure does not print the two bundles.
    EXPECT_TRUE(readFile(feed + "/manifest.bundle") == *signedFive) << "the uploaded manifest was replaced";
    // Neither release files nor chunk indexes are left behind.
    EXPECT_EQ(listTree(feed), treeBefore);
}

}  // namespace
}  // namespace varnok
