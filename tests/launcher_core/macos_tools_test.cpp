// The stand-ins for the macOS tools (launcher/tools): real tar images, real bundles, real processes,
// run the way the launcher runs them (runTool: exit status and the combined output).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "common/sha256.h"
#include "core/tools.h"
#include "support/tempdir.h"

namespace varnok::launcher {
namespace {

namespace fs = std::filesystem;
using varnok::testing::exists;
using varnok::testing::readFile;
using varnok::testing::sourcePath;
using varnok::testing::TempDir;
using varnok::testing::writeFile;

Captured tool(const std::string& name, const std::vector<std::string>& args) {
    return runTool(sourcePath("launcher/tools/" + name), args);
}

// A shell command that must succeed.
void sh(const std::string& command) {
    // The ASSERT leaves only this helper: the failure is recorded, but the calling test goes on
    // with its next line.
    const Captured r = runTool("/bin/sh", {"-c", command});
    ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
}

// Makes one shell word of any string. A single quote cannot stand inside single quotes, so it
// closes them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Permission bits of the entry itself; lstat does not follow a link. A path that cannot be read
// gives 0, so a comparison with a real mode fails instead of throwing.
mode_t modeOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sorted because directory_iterator promises no order, and the callers compare the whole list.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// A small bundle with the kinds of entries a real one has: nested folders, an executable, plain
// files and a link.
void makeBundle(const std::string& b) {
    // The tests below depend on these paths, contents and modes. The modes of the executable and
    // of data are set by chmod, so that the umask does not decide them.
    writeFile(b + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "<key>CFBundleIdentifier</key><string>net.varnokqx3.launcher</string>\n"
              "<key>CFBundleShortVersionString</key><string>0.4.0</string>\n"
              "<key>CFBundleExecutable</key><string>VarnokQX3</string>\n</dict>\n</plist>\n");
    writeFile(b + "/Contents/MacOS/VarnokQX3", "#!/bin/sh\nexit 0\n");
    ::chmod((b + "/Contents/MacOS/VarnokQX3").c_str(), 0755);
    // EveryChangeAfterSealingFailsTheCheck computes this file's digest from the same text, so the
    // two must change together.
    writeFile(b + "/Contents/Resources/data", "resource data\n");
    ::chmod((b + "/Contents/Resources/data").c_str(), 0644);
    writeFile(b + "/Contents/Resources/share/wine/readme.txt", "wine\n");
    // The target is relative, so the link still points into its own bundle after the bundle is
    // packed, attached or copied.
    fs::create_directory_symlink("share/wine", b + "/Contents/Resources/current");
}

// Writes the seal to Contents/_CodeSignature/CodeResources, or replaces the one there because of
// --force. The identity "-" means ad-hoc signing, which needs no certificate.
void sign(const std::string& bundle) {
    const Captured r = tool("codesign", {"--force", "--sign", "-", bundle});
    ASSERT_EQ(r.status, 0) << r.output;
}

// Returns the result without checking it, since many callers expect the check to fail and compare
// its message.
Captured verify(const std::string& bundle) { return tool("codesign", {"--verify", "--deep", "--strict", bundle}); }

Captured attach(const std::string& mp, const std::string& image) {
    return tool("hdiutil", {"attach", "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", mp, image});
}

// --- hdiutil ---

struct LauncherHdiutil : ::testing::Test {
    TempDir t;
    // The attach marker stands beside this folder and carries its name: for mnt it is
    // .mnt.attached.
    std::string mp = t / "mnt";
    std::string image = t / "image.dmg";

    // The bundle is sealed before any packing, so the seal travels inside the image. The image
    // itself is left to each test, which picks its own way of making it.
    void SetUp() override {
        makeBundle(t / "src/VarnokQX3.app");
        sign(t / "src/VarnokQX3.app");
        fs::create_directory(mp);
    }
    // The options go into the command unquoted, so an empty string adds no argument. With -C the
    // member names start at VarnokQX3.app and do not carry the temporary path. A second call
    // overwrites the image.
    void pack(const std::string& tarOptions) {
        sh("tar -C " + q(t / "src") + " " + tarOptions + " -cf " + q(image) + " VarnokQX3.app");
    }
    // The state after a detach and after a failed attach alike: the folder is still there, nothing
    // is in it, and the marker beside it is gone.
    void expectEmptyAndDetached() {
        EXPECT_TRUE(fs::is_directory(mp));
        EXPECT_TRUE(fs::is_empty(mp));
        EXPECT_FALSE(exists(t / ".mnt.attached"));
    }
};

TEST_F(LauncherHdiutil, AttachesAnImageReadOnlyAndDetachesIt) {
    // The image keeps one name and attach is not told the compression, so the tool has to find it
    // out from the file.
    for (const char* compression : {"", "--gzip", "--xz"}) {
        SCOPED_TRACE(compression);
        pack(compression);
        const Captured a = attach(mp, image);
        ASSERT_EQ(a.status, 0) << a.output;
        const std::string app = mp + "/VarnokQX3.app";
        EXPECT_EQ(readFile(app + "/Contents/Resources/data"), "resource data\n");
        EXPECT_EQ(fs::read_symlink(app + "/Contents/Resources/current"), "share/wine");
        // Packed as 0755; without the three write bits (0222) that leaves 0555.
        EXPECT_EQ(modeOf(app + "/Contents/MacOS/VarnokQX3"), 0555u);
        for (const auto& e : fs::recursive_directory_iterator(mp)) {
            // Links are skipped because lstat reports 0777 for a link on Linux, whatever it points
            // to.
            if (!e.is_symlink()) EXPECT_EQ(modeOf(e.path()) & 0222, 0u) << e.path();
        }
        // Checked on its own because the iterator above visits what is in the folder, not the
        // folder itself.
        EXPECT_EQ(modeOf(mp) & 0222, 0u);
        EXPECT_TRUE(exists(t / ".mnt.attached"));
        // What was sealed before packing is what the read-only volume shows.
        const Captured v = verify(app);
        EXPECT_EQ(v.status, 0) << v.output;

        const Captured d = tool("hdiutil", {"detach", mp});
        ASSERT_EQ(d.status, 0) << d.output;
        expectEmptyAndDetached();
        // SetUp made the folder with create_directory, which gives 0777 less the umask: 0755 for
        // umask 022. Attaching took the write bits away, so detaching has to put them back.
        EXPECT_EQ(modeOf(mp), 0755u) << "the mount point's own mode is back";
    }
}

TEST_F(LauncherHdiutil, ABadImageLeavesTheMountPointEmptyAndNotAttached) {
    // The file the two escaping images aim at. From the mount point, ../outside/keep is exactly
    // this path.
    writeFile(t / "outside/keep", "keep");
    // The source for the member that leaves the image. Its text differs, so an overwritten
    // outside/keep would show.
    writeFile(t / "x/outside/keep", "evil");
    // tar runs in x/y, where ../outside/keep names x/outside/keep; unpacked in mnt, the same
    // member name would mean outside/keep beside it.
    fs::create_directories(t / "x/y");
    fs::create_directories(t / "a");
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"not an archive", [&] { writeFile(image, "this is no disk image\n"); }},
        {"missing", [&] { fs::remove(image); }},
        {"cut short",
         [&] {
             // Half of a compressed archive still has a valid beginning, so members may be
             // unpacked before the end is found missing. The mount point must be empty again all
             // the same.
             pack("--gzip");
             fs::resize_file(image, fs::file_size(image) / 2);
         }},
        {"a member that leaves the image",
         [&] { sh("tar -C " + q(t / "x/y") + " -cPf " + q(image) + " ../outside/keep"); }},
        {"a member below a link out of the image",
         [&] {
             // Builds the image in two steps. First it packs x as a link to ../outside, then it
             // puts a real folder x in its place and appends x/keep. Unpacked in that order,
             // x/keep would be written through the link into outside. The archive stays
             // uncompressed because tar cannot append to a compressed one.
             sh("cd " + q(t / "a") + " && ln -s ../outside x && tar -cf " + q(image) +
                " x && rm x && mkdir x && echo pw > x/keep && tar -rf " + q(image) + " x/keep");
         }},
    };
    // The cases share one mount point and one image path, so each make() must leave the image the
    // way its own case needs it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const Captured a = attach(mp, image);
        EXPECT_NE(a.status, 0);
        EXPECT_NE(a.output.find("hdiutil: attach failed"), std::string::npos) << a.output;
        expectEmptyAndDetached();
        // Still the first text, neither "evil" nor "pw", so no member was written over it.
        EXPECT_EQ(readFile(t / "outside/keep"), "keep");
        EXPECT_EQ(entriesOf(t / "outside"), std::vector<std::string>{"keep"});
        // A failed attach must not count as attached, so even the forced detach has nothing to act
        // on.
        EXPECT_NE(tool("hdiutil", {"detach", "-force", mp}).status, 0) << "nothing to detach";
    }
}

TEST_F(LauncherHdiutil, TheMountPointMustBeAnEmptyFolder) {
    pack("");
    writeFile(mp + "/mine", "mine");
    const Captured full = attach(mp, image);
    EXPECT_NE(full.status, 0);
    EXPECT_NE(full.output.find("is not empty"), std::string::npos) << full.output;
    // The refusal must leave what was in the folder alone, unlike a failed unpacking, which is
    // cleared away.
    EXPECT_EQ(entriesOf(mp), std::vector<std::string>{"mine"});
    EXPECT_FALSE(exists(t / ".mnt.attached"));

    const Captured missing = attach(t / "nowhere", image);
    EXPECT_NE(missing.status, 0);
    // A missing mount point is refused and not created on the way.
    EXPECT_FALSE(exists(t / "nowhere"));
}

TEST_F(LauncherHdiutil, ABusyImageNeedsTheForcedDetach) {
    pack("");
    // The second case moves the test process itself into the image. Its release goes back here, so
    // that later tests do not run in a folder the detach has removed.
    const std::string here = fs::current_path();
    const struct {
        const char* name;
        std::function<int()> hold;  // returns a descriptor to close afterwards, or -1
        std::function<void()> release;
    } cases[] = {
        {"a file open inside", [&] { return ::open((mp + "/VarnokQX3.app/Contents/Resources/data").c_str(), O_RDONLY); },
         [] {}},
        {"a working folder inside",
         [&] {
             fs::current_path(mp + "/VarnokQX3.app/Contents");
             return -1;
         },
         [&] { fs::current_path(here); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round attaches anew, because the forced detach at the end of the round before
        // emptied the mount point.
        ASSERT_EQ(attach(mp, image).status, 0);
        const int fd = c.hold();
        const Captured busy = tool("hdiutil", {"detach", mp});
        EXPECT_EQ(busy.status, 16);
        EXPECT_EQ(busy.output, "hdiutil: couldn't unmount \"" + mp + "\" - Resource busy");
        // A refused detach must change nothing: the content and the marker are both still there,
        // and a later detach can work.
        EXPECT_TRUE(exists(mp + "/VarnokQX3.app/Contents/Info.plist"));
        EXPECT_TRUE(exists(t / ".mnt.attached"));

        // Runs before release(), while the file or folder is still in use; after it, a plain
        // detach would do and the flag would prove nothing.
        const Captured forced = tool("hdiutil", {"detach", "-force", mp});
        EXPECT_EQ(forced.status, 0) << forced.output;
        c.release();
        if (fd >= 0) ::close(fd);
        expectEmptyAndDetached();
    }
}

// Detaching deletes the content of a folder, so the tool must be sure that the folder is the one
// it filled. Neither the path alone nor -force may be enough.
TEST_F(LauncherHdiutil, DetachNeverEmptiesAFolderItDidNotFill) {
    writeFile(t / "plain/keep", "keep");
    for (const char* flag : {"", "-force"}) {
        std::vector<std::string> args{"detach"};
        // The empty entry stands for no flag; passing it on would hand the tool an empty argument.
        if (*flag) args.push_back(flag);
        args.push_back(t / "plain");
        const Captured d = tool("hdiutil", args);
        EXPECT_NE(d.status, 0) << flag;
        EXPECT_NE(d.output.find("is not an attached disk image"), std::string::npos) << d.output;
        EXPECT_EQ(readFile(t / "plain/keep"), "keep") << flag;
    }

    // An attached folder moved away and another one put under its name.
    pack("");
    ASSERT_EQ(attach(mp, image).status, 0);
    // The marker lies beside the mount point, not in it, so it stays behind under the old name
    // while the unpacked content moves away.
    fs::rename(mp, t / "moved");
    // Creates a new folder at the old path. The marker's name now fits a folder that attach did
    // not fill, and the detach must notice that.
    writeFile(mp + "/keep", "keep");
    EXPECT_NE(tool("hdiutil", {"detach", "-force", mp}).status, 0);
    EXPECT_EQ(readFile(mp + "/keep"), "keep");
    EXPECT_TRUE(exists(t / "moved/VarnokQX3.app/Contents/Info.plist"));
}

// --- codesign ---

struct LauncherCodesign : ::testing::Test {
    TempDir t;
    // The sealed original. The tests with several cases change copies of it, so one case cannot
    // disturb the next.
    std::string base = t / "base/VarnokQX3.app";
    void SetUp() override {
        makeBundle(base);
        sign(base);
    }
};

TEST_F(LauncherCodesign, EveryChangeAfterSealingFailsTheCheck) {
    const std::string res = "/Contents/Resources";
    const std::string seal = "/Contents/_CodeSignature/CodeResources";
    // Replaces the first match in the copy's seal and leaves the bundle's files alone. A text that
    // is not found is a failure, since the case would otherwise check an unchanged seal.
    const auto editSeal = [&](const std::string& b, const std::string& from, const std::string& to) {
        std::string text = readFile(b + seal);
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        writeFile(b + seal, text);
    };
    // The digest as the seal lists it for Contents/Resources/data, used to find that entry in two
    // of the cases.
    const std::string dataDigest = sha256Hex("resource data\n");
    const struct {
        const char* name;
        std::function<void(const std::string&)> change;
        std::vector<std::string> lines;  // expected after "<bundle>: a sealed resource is missing or invalid"
    } cases[] = {
        {"content", [&](const std::string& b) { writeFile(b + res + "/data", "resource dat4\n"); },
         {"file modified: {b}/Contents/Resources/data (content)"}},
        {"a file made executable", [&](const std::string& b) { ::chmod((b + res + "/data").c_str(), 0755); },
         {"file modified: {b}/Contents/Resources/data (mode 0444 -> 0555)"}},
        {"a file added", [&](const std::string& b) { writeFile(b + res + "/extra", ""); },
         {"file added: {b}/Contents/Resources/extra"}},
        {"a folder added", [&](const std::string& b) { fs::create_directory(b + "/Contents/Plugins"); },
         {"file added: {b}/Contents/Plugins"}},
        {"a file removed", [&](const std::string& b) { fs::remove(b + res + "/data"); },
         {"file missing: {b}/Contents/Resources/data"}},
        {"a link retargeted",
         [&](const std::string& b) {
             fs::remove(b + res + "/current");
             // The new target exists in the bundle too, so it is the changed target text that is
             // reported, not a dangling link.
             fs::create_directory_symlink("share", b + res + "/current");
         },
         {"file modified: {b}/Contents/Resources/current (link target)"}},
        {"a link replaced by what it pointed to",
         [&](const std::string& b) {
             fs::remove(b + res + "/current");
             // Turns the link into a real folder holding readme.txt. That gives two findings: the
             // entry changed its type, and the file in it is not listed in the seal.
             fs::copy(b + res + "/share/wine", b + res + "/current");
         },
         {"file modified: {b}/Contents/Resources/current (type)",
          "file added: {b}/Contents/Resources/current/readme.txt"}},
        {"a digest in the seal", [&](const std::string& b) { editSeal(b, dataDigest, sha256Hex("other")); },
         {"file modified: {b}/Contents/Resources/data (content)"}},
        {"an entry dropped from the seal",
         [&](const std::string& b) {
             // Removes the whole line, its line feed included: path, type, mode and digest,
             // separated by tabs. The untouched file is then one the seal does not know, so it is
             // reported as added.
             editSeal(b, "Contents/Resources/data\tf\t0444\t" + dataDigest + "\n", "");
         },
         {"file added: {b}/Contents/Resources/data"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance from the start of the array is the case's index, which gives each case a
        // folder of its own: case-0, case-1 and so on.
        const std::string dir = t / ("case-" + std::to_string(&c - cases));
        const std::string b = dir + "/VarnokQX3.app";
        // cp -a keeps links and modes; a plain copy could change either and break the seal before
        // the case does.
        sh("mkdir -p " + q(dir) + " && cp -a " + q(base) + " " + q(b));
        // Shows that the copy is in order, so the failure below comes from the change alone.
        ASSERT_EQ(verify(b).status, 0);
        // Modes are compared without write bits. For the file made executable, 0644 counts as 0444
        // and 0755 as 0555, which is why the expected line reads 0444 -> 0555.
        c.change(b);
        const Captured v = verify(b);
        EXPECT_EQ(v.status, 1);
        std::string expected = b + ": a sealed resource is missing or invalid";
        // The copy's path is known only here, so {b} is filled in now; line is a copy because the
        // case itself is const.
        for (std::string line : c.lines) expected += "\n" + line.replace(line.find("{b}"), 3, b);
        // Compares the whole output, so an extra finding or another order fails too.
        EXPECT_EQ(v.output, expected);
    }
}

TEST_F(LauncherCodesign, TheSealItselfMustBeThere) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> change;
        std::string message;
    } cases[] = {
        {"no seal", [](const std::string& b) { fs::remove_all(b + "/Contents/_CodeSignature"); },
         "code object is not signed at all"},
        {"the seal folder a link to another bundle's",
         [&](const std::string& b) {
             fs::remove_all(b + "/Contents/_CodeSignature");
             // The linked seal would fit, since the copy has the same content as the base. It must
             // be refused because it lies outside the bundle.
             fs::create_directory_symlink(base + "/Contents/_CodeSignature", b + "/Contents/_CodeSignature");
         },
         "code object is not signed at all"},
        {"another header",
         [](const std::string& b) {
             const std::string seal = b + "/Contents/_CodeSignature/CodeResources";
             // One byte in front spoils the first line. The seal is there but not recognised,
             // which has a message of its own, apart from the one for a missing seal.
             writeFile(seal, "x" + readFile(seal));
         },
         "invalid signature (code or signature have been modified)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = t / ("case-" + std::to_string(&c - cases));
        const std::string b = dir + "/VarnokQX3.app";
        sh("mkdir -p " + q(dir) + " && cp -a " + q(base) + " " + q(b));
        c.change(b);
        const Captured v = verify(b);
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(v.output, b + ": " + c.message);
    }
}

TEST_F(LauncherCodesign, WriteBitsAreNotSealedAndResealingAcceptsChanges) {
    // A read-only volume shows the bundle without write bits; it is the same bundle.
    sh("chmod -R a-w " + q(base + "/Contents/Resources") + " && chmod g+w " + q(base + "/Contents/Info.plist"));
    // Taking write bits away and giving one to the group both leave the sealed modes as they were.
    EXPECT_EQ(verify(base).status, 0);
    // Gives the owner's write bit back, so that the file can be rewritten below.
    sh("chmod -R u+w " + q(base + "/Contents/Resources"));

    writeFile(base + "/Contents/Resources/data", "new data\n");
    // The old seal must fail first; otherwise the success after sign() would not show that sealing
    // again made the difference.
    EXPECT_EQ(verify(base).status, 1);
    sign(base);
    const Captured v = verify(base);
    EXPECT_EQ(v.status, 0) << v.output;
}

TEST_F(LauncherCodesign, TheSealListsEveryEntryInByteOrder) {
    const std::string b = t / "order/X.app";
    // The names tell byte order from other orders. A blank (0x20) sorts before '-' (0x2d) and that
    // before '/' (0x2f), so "a b/c" and "a-b" come between "a" and "a/b", where a walk folder by
    // folder would list a/b right after a. The capital B comes before every small letter. Each
    // file holds its own name, which the digest check below uses.
    for (const char* name : {"Contents/B", "Contents/a-b", "Contents/a b/c", "Contents/a/b", "top"})
        writeFile(b + "/" + name, name);
    fs::create_symlink("a b/c", b + "/Contents/l");
    sign(b);
    std::istringstream seal(readFile(b + "/Contents/_CodeSignature/CodeResources"));
    std::string line;
    std::getline(seal, line);  // the header
    std::vector<std::string> paths, lines;
    while (std::getline(seal, line)) {
        lines.push_back(line);
        paths.push_back(line.substr(0, line.find('\t')));
    }
    const std::vector<std::string> expected{"Contents",        "Contents/B",   "Contents/a",   "Contents/a b",
                                            "Contents/a b/c",  "Contents/a-b", "Contents/a/b", "Contents/l",
                                            "top"};
    // The list has folders as well as files, but not the _CodeSignature folder, which exists by
    // now.
    EXPECT_EQ(paths, expected);
    // A folder has its mode without write bits and "-" where a file has its digest.
    EXPECT_EQ(lines[2], "Contents/a\td\t0555\t-");
    EXPECT_EQ(lines[4], "Contents/a b/c\tf\t0444\t" + sha256Hex("Contents/a b/c"));
    // A link has no mode of its own here, so "-" stands there, and its target takes the place of
    // the digest.
    EXPECT_EQ(lines[7], "Contents/l\tl\t-\ta b/c");
}

TEST_F(LauncherCodesign, NamesALineCannotHoldAreRefused) {
    // The seal puts one entry on a line and separates the fields by tabs. A name with either
    // character could pass for another field or entry.
    for (const char* name : {"line\nfeed", "tab\there"}) {
        SCOPED_TRACE(name);
        const std::string b = t / "odd/VarnokQX3.app";
        fs::remove_all(t / "odd");
        makeBundle(b);
        writeFile(b + "/Contents/Resources/" + name, "x");
        const Captured s = tool("codesign", {"--force", "--sign", "-", b});
        EXPECT_NE(s.status, 0);
        EXPECT_NE(s.output.find("unsupported name"), std::string::npos) << s.output;
        // The refusal must not leave a partial seal behind.
        EXPECT_FALSE(exists(b + "/Contents/_CodeSignature/CodeResources"));

        // Added after sealing: the check fails as well.
        fs::remove(b + "/Contents/Resources/" + std::string(name));
        // Sealing works once the odd name is gone, so the refusal above was about the name and not
        // about the bundle.
        sign(b);
        writeFile(b + "/Contents/Resources/" + name, "x");
        EXPECT_NE(verify(b).status, 0);
    }
}

// --- ditto and xattr ---

TEST(LauncherDitto, CopiesLinksModesAndTimesIntoNewParents) {
    TempDir t;
    const std::string src = t / "src/VarnokQX3.app";
    makeBundle(src);
    ::chmod((src + "/Contents/Resources/data").c_str(), 0640);
    ::chmod((src + "/Contents/Resources/share").c_str(), 0750);
    // utimensat takes the access time first and the modification time second; the same old value
    // goes into both.
    const timespec old[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/Contents/Resources/data").c_str(), old, 0), 0);
    // Sealed after the modes are set, so the check of the copy at the end covers them too: data
    // counts as 0440 there.
    sign(src);

    // Neither a nor a/b exists yet; ditto has to make them.
    const std::string dst = t / "a/b/VarnokQX3.app";
    const Captured c = tool("ditto", {"--noqtn", src, dst});
    ASSERT_EQ(c.status, 0) << c.output;
    EXPECT_EQ(readFile(dst + "/Contents/Resources/data"), "resource data\n");
    EXPECT_EQ(modeOf(dst + "/Contents/Resources/data"), 0640u);
    EXPECT_EQ(modeOf(dst + "/Contents/Resources/share"), 0750u);
    EXPECT_EQ(modeOf(dst + "/Contents/MacOS/VarnokQX3"), 0755u);
    EXPECT_EQ(fs::read_symlink(dst + "/Contents/Resources/current"), "share/wine");
    struct stat st;
    ASSERT_EQ(::stat((dst + "/Contents/Resources/data").c_str(), &st), 0);
    // A copy that did not carry the time over would show the present one.
    EXPECT_EQ(st.st_mtim.tv_sec, 978307200);
    const Captured v = verify(dst);
    EXPECT_EQ(v.status, 0) << v.output;
}

TEST(LauncherDitto, FailuresSayWhy) {
    TempDir t;
    makeBundle(t / "src/VarnokQX3.app");
    writeFile(t / "file", "a file");
    const struct {
        const char* name;
        std::string src, dst, reason;
    } cases[] = {
        {"missing source", t / "nothing", t / "dst", "No such file or directory"},
        {"target below a file", t / "src/VarnokQX3.app", t / "file/VarnokQX3.app", "Not a directory"},
    };
    for (const auto& c : cases) {
        const Captured r = tool("ditto", {"--noqtn", c.src, c.dst});
        EXPECT_NE(r.status, 0) << c.name;
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the tool's name.
        EXPECT_EQ(r.output.rfind("ditto: ", 0), 0u) << c.name << ": " << r.output;
        EXPECT_NE(r.output.find(c.reason), std::string::npos) << c.name << ": " << r.output;
    }
    EXPECT_EQ(readFile(t / "file"), "a file");
}

TEST(LauncherDitto, ACopyOutOfAnAttachedImageIsWritableAgain) {
    TempDir t;
    makeBundle(t / "src/VarnokQX3.app");
    sign(t / "src/VarnokQX3.app");
    // The same steps as in the hdiutil fixture: seal first, pack afterwards, then attach to an
    // empty folder.
    sh("tar -C " + q(t / "src") + " -czf " + q(t / "image.dmg") + " VarnokQX3.app");
    fs::create_directory(t / "mnt");
    ASSERT_EQ(attach(t / "mnt", t / "image.dmg").status, 0);

    const std::string staged = t / "stage/VarnokQX3.app";
    const Captured c = tool("ditto", {"--noqtn", t / "mnt/VarnokQX3.app", staged});
    ASSERT_EQ(c.status, 0) << c.output;
    EXPECT_EQ(modeOf(staged), 0755u);
    // In the image the file is 0444. The copy has the owner's write bit (0200) on top, so 0444
    // becomes 0644, and 0555 becomes 0755 for folders and executables.
    EXPECT_EQ(modeOf(staged + "/Contents/Resources/data"), 0644u);
    EXPECT_EQ(modeOf(staged + "/Contents/MacOS/VarnokQX3"), 0755u);
    EXPECT_EQ(modeOf(t / "mnt/VarnokQX3.app/Contents/Resources/data"), 0444u) << "the image stays read-only";
    // The seal leaves write bits out, so the added ones do not break it.
    const Captured v = verify(staged);
    EXPECT_EQ(v.status, 0) << v.output;
    EXPECT_EQ(tool("hdiutil", {"detach", t / "mnt"}).status, 0);
}

TEST(LauncherXattr, NothingToRemoveButAPathMustExist) {
    TempDir t;
    makeBundle(t / "VarnokQX3.app");
    const Captured ok = tool("xattr", {"-dr", "com.apple.quarantine", t / "VarnokQX3.app"});
    EXPECT_EQ(ok.status, 0);
    // Success is silent even though the bundle never had the attribute.
    EXPECT_EQ(ok.output, "");
    const Captured missing = tool("xattr", {"-dr", "com.apple.quarantine", t / "missing"});
    EXPECT_NE(missing.status, 0);
    EXPECT_EQ(missing.output, "xattr: No such file: " + (t / "missing"));
}

// --- open ---

// Waits for a file the started app writes; the app runs on its own, so there is nothing to join.
bool appears(const std::string& path) {
    // Looks every 50 ms, at most 600 times, so it gives up after about 30 seconds. The last look
    // in the return catches a file that came during the final pause.
    for (int i = 0; i < 600 && !exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return exists(path);
}

// Whether a process has ended; one that nobody reaps yet counts as ended.
bool ended(int pid) {
    std::string stat;
    try {
        stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        // The process has no entry in /proc any more.
        return true;
    }
    // The line looks like "123 (sh) Z 1 ...". The name in parentheses may itself hold blanks or
    // parentheses, so the state is looked for after the last closing one.
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// An executable that reports its environment and situation, then waits to be released.
void makeReportingApp(const std::string& app, const std::string& exeName, const std::string& plistExecutable,
                      const std::string& reportDir) {
    std::string plist = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>";
    // An empty plistExecutable leaves the key out, which makes open fall back to the bundle's
    // name. The value stands on a line of its own, so the tool has to accept white space between
    // key and string.
    if (!plistExecutable.empty()) plist += "<key>CFBundleExecutable</key>\n  <string>" + plistExecutable + "</string>";
    writeFile(app + "/Contents/Info.plist", plist + "</dict></plist>\n");
    const std::string d = q(reportDir);
    // The script writes env first, then facts under a temporary name, and renames it. Once facts
    // appears, both files are therefore complete. Facts holds the process id, the session id
    // (field 6 of stat), the target of standard input and the working folder. The wait for the
    // release file ends after 600 rounds of 0.05 seconds, about 30 seconds, so a failed test
    // leaves no process behind for good.
    writeFile(app + "/Contents/MacOS/" + exeName,
              "#!/bin/sh\n"
              "env > " + d + "/env\n"
              "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/0) $(readlink /proc/$$/cwd)\" > " + d + "/facts.tmp\n"
              "mv " + d + "/facts.tmp " + d + "/facts\n"
              "i=0; while [ ! -e " + d + "/release ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");
    ::chmod((app + "/Contents/MacOS/" + exeName).c_str(), 0755);
}

TEST(LauncherOpen, StartsTheAppDetachedWithOnlyTheHandedOverTestSettings) {
    const struct {
        const char* name;
        const char* exe;
        const char* plistExecutable;
    } cases[] = {
        {"executable named in Info.plist", "Runner", "Runner"},
        {"executable named after the bundle", "Named", ""},
    };
    ::setenv("VARNOK_LEAK", "from the caller", 1);
    ::setenv("VARNOK_TEST_ANSWERS", "0", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so the facts of the case before cannot be mistaken for this
        // one's.
        TempDir t;
        const std::string app = t / "Named.app";
        makeReportingApp(app, c.exe, c.plistExecutable, t.path());
        // The caller's own VARNOK_TEST_ANSWERS is 0, so the 1 can only come from --env. The value
        // with a blank must arrive whole.
        const Captured r = tool("open", {"-n", "--env", "VARNOK_TEST_ANSWERS=1", "--env", "B=x y", app});
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_TRUE(appears(t / "facts"));
        std::istringstream facts(readFile(t / "facts"));
        int pid = 0, sid = 0;
        std::string in, cwd;
        facts >> pid >> sid >> in >> cwd;
        // Signal 0 sends nothing and only asks whether the process exists. The app waits for the
        // release file, so open must have returned without waiting for the app's end.
        EXPECT_EQ(::kill(pid, 0), 0) << "open returned while the app still runs";
        // A process whose session id is its own id leads that session, so it does not belong to
        // the caller's.
        EXPECT_EQ(sid, pid) << "a session of its own";
        EXPECT_EQ(in, "/dev/null");
        EXPECT_EQ(cwd, "/");

        // The line feed in front lets the first variable match the same "\nNAME=value\n" pattern
        // as the others; without it, a name could match at the end of a longer one.
        const std::string env = "\n" + readFile(t / "env");
        EXPECT_NE(env.find("\nVARNOK_TEST_ANSWERS=1\n"), std::string::npos);
        EXPECT_NE(env.find("\nB=x y\n"), std::string::npos);
        // PATH does come from the caller, although VARNOK_LEAK and the old answers must not.
        EXPECT_NE(env.find("\nPATH=" + std::string(std::getenv("PATH")) + "\n"), std::string::npos);
        EXPECT_EQ(env.find("VARNOK_LEAK"), std::string::npos);
        EXPECT_EQ(env.find("VARNOK_TEST_ANSWERS=0"), std::string::npos);
        // Lets the app end before its folder is removed with t.
        writeFile(t / "release", "");
        for (int i = 0; i < 600 && !ended(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(ended(pid));
    }
    ::unsetenv("VARNOK_LEAK");
    ::unsetenv("VARNOK_TEST_ANSWERS");
}

TEST(LauncherOpen, RefusesWhatItCannotStart) {
    TempDir t;
    // The executable is there but is called Other. With no name in the plist, open looks for NoExe
    // and does not find it.
    makeReportingApp(t / "NoExe.app", "Other", "", t.path());
    // Escape's own executable exists, so falling back to the bundle's name would start it. The
    // name in the plist must be refused instead.
    makeReportingApp(t / "Escape.app", "Escape", "../../../Outside.app/Contents/MacOS/Outside", t.path());
    // From Escape.app/Contents/MacOS, three steps up lead to t, so the name in Escape's plist
    // points to this real executable. The refusal is therefore about the path and not about a
    // missing file.
    makeReportingApp(t / "Outside.app", "Outside", "", t.path());
    const struct {
        const char* name;
        std::string app, message;
    } cases[] = {
        {"no app", t / "Missing.app", "The file " + (t / "Missing.app") + " does not exist."},
        {"no executable", t / "NoExe.app",
         "The application " + (t / "NoExe.app") + " cannot be opened because its executable is missing."},
        {"an executable outside the bundle", t / "Escape.app",
         "The application " + (t / "Escape.app") +
             " cannot be opened because its executable name \"../../../Outside.app/Contents/MacOS/Outside\" is invalid."},
    };
    for (const auto& c : cases) {
        const Captured r = tool("open", {"-n", c.app});
        EXPECT_NE(r.status, 0) << c.name;
        EXPECT_EQ(r.output, c.message) << c.name;
    }
    // All three apps report to the same folder, so one look covers every case.
    EXPECT_FALSE(exists(t / "facts")) << "nothing was started";
}

}  // namespace
}  // namespace varnok::launcher
