// The disk-image install with real images and the hdiutil and codesign stand-ins: the hash check
// before anything is touched, the private mount point, the checks of the app inside, and the
// detach that follows whatever happens once the image is attached.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "core/swap_plan.h"
#include "self_update_fixture.h"

namespace varnok::launcher {
namespace {

using testing::exists;
using testing::readFile;
using testing::SelfUpdateFixture;
using testing::writeExecutable;
using testing::writeFile;

// A wrong digest, a digest of the wrong length and a missing image all give this same text.
constexpr const char* kHashMismatch = "package hash does not match the signed channel";

// The base is built first, so settings, platform and t are ready when image and the constructor
// use them. image is worked out once, from dataDir, and does not follow later changes to the
// settings.
struct DmgFixture : SelfUpdateFixture {
    std::string image = settings.dataDir + "/xplat/download/VarnokQX3-2.0.0.dmg";

    // hdiutil as the stand-in, each call's arguments written to hdiutil.log first.
    DmgFixture() {
        // The real path must be looked up before the entry is replaced, or the script would exec
        // itself without end.
        const std::string real = platform.toolPath("hdiutil");
        platform.tools["hdiutil"] = t / "tools/hdiutil";
        writeExecutable(t / "tools/hdiutil",
                        "#!/bin/sh\necho \"$*\" >> '" + (t / "hdiutil.log") + "'\nexec '" + real + "' \"$@\"\n");
    }
    Expected<> install(const std::string& sha, const std::string& version = "2.0.0") {
        auto c = ctx();
        return installFromDMG(c, image, sha, version);
    }
    // Reads the image at the time of the call, so the image must exist first; an unreadable one
    // gives an empty string.
    std::string sha() const { return sha256File(image).value_or(""); }
    // The log first appears with the first call, so an empty result means hdiutil was not run at
    // all.
    std::string hdiutilCalls() const { return exists(t / "hdiutil.log") ? readFile(t / "hdiutil.log") : ""; }
    // The line as echo writes it: the arguments are joined by single spaces without quotes, and a
    // newline ends it.
    std::string attachCall() const {
        return "attach -readonly -nobrowse -noautoopen -mountpoint " + mountPoint() + " " + image + "\n";
    }
};

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(LauncherInstallFromDMG, TheCheckedAppIsStagedForTheSwapAndTheImageDetached) {
    DmgFixture f;
    f.makeAppImage(f.image, "2.0.0");
    // A mount point left by a crashed run of a process with this id is cleared first.
    writeFile(f.mountPoint() + "/old/file", "left behind");
    // The digest is passed in capitals to show that the comparison ignores the case of the hex
    // digits.
    const auto r = f.install(upper(f.sha()));
    ASSERT_TRUE(r) << r.error().text;
    const auto plan = readPlan(f.settings.swapPlanURL);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->op, "update");
    EXPECT_EQ(plan->source, f.mountPoint() + "/VarnokQX3.app");
    EXPECT_EQ(plan->target, f.settings.appBundle);
    EXPECT_EQ(plan->from, "1.0.0");
    EXPECT_EQ(plan->to, "2.0.0");
    EXPECT_EQ(plan->state, PlanState::staged);
    // The image is detached by now, so a version that can still be read shows that staged is a
    // copy outside the mount point, unlike source.
    EXPECT_EQ(testing::bundleVersion(plan->staged), "2.0.0");
    // Exactly two calls: when nothing holds the image, the plain detach is enough and no forced
    // one follows.
    EXPECT_EQ(f.hdiutilCalls(), f.attachCall() + "detach " + f.mountPoint() + "\n");
    EXPECT_FALSE(exists(f.mountPoint()));
}

// The 63 and 65 character cases are the right digest cut short or lengthened by one, so matching a
// prefix is not enough. An empty digest is a mismatch too, not a request to skip the check.
TEST(LauncherInstallFromDMG, AHashThatDoesNotMatchTouchesNothing) {
    const struct {
        const char* name;
        bool image;
        std::function<std::string(const std::string& sha)> expected;
    } cases[] = {
        {"another digest", true, [](const std::string&) { return std::string(64, '0'); }},
        {"63 characters", true, [](const std::string& sha) { return sha.substr(0, 63); }},
        {"65 characters", true, [](const std::string& sha) { return sha + "0"; }},
        {"empty", true, [](const std::string&) { return std::string(); }},
        {"no image", false, [](const std::string&) { return std::string(64, 'e'); }},
    };
    for (const auto& c : cases) {
        DmgFixture f;
        f.makeAppImage(f.image, "2.0.0");
        // Taken while the image is still there, since the next line may remove it.
        const std::string sha = f.sha();
        if (!c.image) std::filesystem::remove(f.image);
        const auto r = f.install(c.expected(sha));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, kHashMismatch) << c.name;
        EXPECT_EQ(f.hdiutilCalls(), "") << c.name;
        EXPECT_FALSE(exists(f.mountPoint())) << c.name;
        EXPECT_FALSE(exists(f.settings.swapPlanURL)) << c.name;
    }
}

// The writer thread's open blocks until someone opens the pipe for reading. If the install does
// so, the writer wakes while released is still false and records it; otherwise the test itself
// opens the pipe afterwards to let the writer go.
TEST(LauncherInstallFromDMG, AHashOfTheWrongLengthIsRefusedWithoutReadingTheImage) {
    for (const size_t length : {63u, 65u}) {
        DmgFixture f;
        // A pipe as the image: a reader that opens it shows up at the writer's end.
        f.image = f.t / "image.dmg";
        ASSERT_EQ(::mkfifo(f.image.c_str(), 0600), 0);
        std::atomic<bool> released{false}, readByInstall{false};
        std::thread writer([&] {
            const int fd = ::open(f.image.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
            if (!released) readByInstall = true;
            if (fd >= 0) ::close(fd);
        });
        const auto r = f.install(std::string(length, 'a'));
        // Must be set before the open below, or the writer would take the test's own open for one
        // made by the install.
        released = true;
        // O_NONBLOCK lets this open return even if the writer has not reached its own yet. The
        // descriptor stays open until the join, so a late writer still finds a reader.
        const int reader = ::open(f.image.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer.join();
        ::close(reader);
        // The assertions wait until after the join: leaving the test with the thread still
        // joinable would terminate the whole program.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, kHashMismatch);
        EXPECT_FALSE(readByInstall) << length << " characters: the image was read";
    }
}

TEST(LauncherInstallFromDMG, AnImageThatCannotBeAttachedLeavesNoMountPoint) {
    DmgFixture f;
    writeFile(f.image, "no disk image at all\n");
    // The digest is the right one for this text, so the hash check passes and the failure comes
    // from the attach.
    const auto r = f.install(f.sha());
    ASSERT_FALSE(r);
    const std::string prefix = "mount failed: ";
    EXPECT_EQ(r.error().text.substr(0, prefix.size()), prefix);
    EXPECT_GT(r.error().text.size(), prefix.size()) << "the tool's output follows";
    // There is no detach in the log, because nothing was attached.
    EXPECT_EQ(f.hdiutilCalls(), f.attachCall());
    EXPECT_FALSE(exists(f.mountPoint()));
}

TEST(LauncherInstallFromDMG, AMountPointThatCannotBeMadeIsTheFileSystemsError) {
    DmgFixture f;
    f.makeAppImage(f.image, "2.0.0");
    // The mount point lies under xplatDir, which now names a plain file, so making the folder
    // fails. The image was placed before this change and keeps its path, so its hash still
    // matches.
    f.settings.xplatDir = f.t / "blocked";
    writeFile(f.settings.xplatDir, "a file where the folder belongs\n");
    const auto r = f.install(f.sha());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "mkdir " + f.mountPoint() + ": not a directory");
    EXPECT_EQ(f.hdiutilCalls(), "");
    EXPECT_EQ(readFile(f.settings.xplatDir), "a file where the folder belongs\n");
}

// fill writes the image's content folder and may also prepare the fixture. Each case passes the
// hash check and the attach, then fails at one later step.
TEST(LauncherInstallFromDMG, AFailureAfterTheAttachIsRaisedAndTheImageDetached) {
    const std::string id = VARNOK_BUNDLE_ID;
    const struct {
        const char* name;
        std::function<void(DmgFixture&, const std::string& content)> fill;
        std::function<std::string(const DmgFixture&)> error;
        // Set where the rest of the message is the tool's own output, which the test does not pin
        // down.
        bool prefixOnly = false;
    } cases[] = {
        {"no app in the image",
         [](DmgFixture& f, const std::string& c) { f.makeBundle(c + "/Other.app", VARNOK_BUNDLE_ID, "2.0.0"); },
         [](const DmgFixture& f) { return "no app bundle at " + f.mountPoint() + "/VarnokQX3.app"; }},
        {"the app as a link",
         [](DmgFixture& f, const std::string& c) {
             // The relative link resolves inside the image wherever it is mounted, and leads to a
             // good app, so it is refused only for being a link.
             f.makeBundle(c + "/Real.app", VARNOK_BUNDLE_ID, "2.0.0");
             ASSERT_EQ(::symlink("Real.app", (c + "/VarnokQX3.app").c_str()), 0);
         },
         [](const DmgFixture& f) { return "no app bundle at " + f.mountPoint() + "/VarnokQX3.app"; }},
        {"another version",
         [](DmgFixture& f, const std::string& c) { f.makeBundle(c + "/VarnokQX3.app", VARNOK_BUNDLE_ID, "2.0.1"); },
         [id](const DmgFixture&) { return "unexpected bundle " + id + " 2.0.1 (expected " + id + " 2.0.0)"; }},
        {"an unsigned app",
         [](DmgFixture& f, const std::string& c) {
             f.makeBundle(c + "/VarnokQX3.app", VARNOK_BUNDLE_ID, "2.0.0", /*sign=*/false);
         },
         [](const DmgFixture&) { return std::string("signature check failed: "); }, true},
        {"another update still running",
         [](DmgFixture& f, const std::string& c) {
             // The app itself is in order. What stops the install is the plan written below, whose
             // helper 4711 the fake platform lists as a live process.
             f.makeBundle(c + "/VarnokQX3.app", VARNOK_BUNDLE_ID, "2.0.0");
             SwapPlan running;
             running.op = "update";
             running.state = PlanState::swapped;
             running.pid = 1;
             running.helper = 4711;
             f.platform.processes[4711] = {};  // alive
             writePlan(running, f.settings.swapPlanURL);
         },
         [](const DmgFixture&) { return std::string("another update is still running (helper 4711)"); }},
    };
    for (const auto& c : cases) {
        DmgFixture f;
        const std::string content = f.t / "content";
        c.fill(f, content);
        f.makeImage(f.image, content);
        const auto r = f.install(f.sha());
        ASSERT_FALSE(r) << c.name;
        const std::string want = c.error(f);
        if (c.prefixOnly) {
            EXPECT_EQ(r.error().text.substr(0, want.size()), want) << c.name;
        } else {
            EXPECT_EQ(r.error().text, want) << c.name;
        }
        // The same two calls are expected in each case: the detach may not depend on which step
        // failed.
        EXPECT_EQ(f.hdiutilCalls(), f.attachCall() + "detach " + f.mountPoint() + "\n") << c.name;
        EXPECT_FALSE(exists(f.mountPoint())) << c.name;
    }
}

TEST(LauncherInstallFromDMG, AFileStillOpenInTheImageLeadsToAForcedDetach) {
    DmgFixture f;
    f.makeAppImage(f.image, "2.0.0");
    // codesign leaves a process behind that holds a file of the attached app open.
    const std::string real = f.platform.toolPath("codesign");
    const std::string holders = f.t / "holders";
    f.platform.tools["codesign"] = f.t / "tools/codesign";
    // The empty loop leaves the last argument, the bundle path, in b. Only a path under the mount
    // point starts a sleep, so checking a bundle elsewhere adds no holder. The sleep keeps
    // Info.plist open as its input, and its output goes to /dev/null so that nobody reading
    // codesign's output waits for it.
    writeExecutable(f.t / "tools/codesign",
                    "#!/bin/sh\nfor b; do :; done\ncase \"$b\" in\n  " + f.mountPoint() +
                        "/*) sleep 600 < \"$b/Contents/Info.plist\" > /dev/null 2>&1 &\n    echo $! >> '" + holders +
                        "' ;;\nesac\nexec '" + real + "' \"$@\"\n");
    const auto r = f.install(f.sha());
    std::istringstream pids(exists(holders) ? readFile(holders) : "");
    int holdersSeen = 0;
    // The sleeps are killed and counted before the first assertion, so a failed test does not
    // leave them running for 600 s.
    for (int pid; pids >> pid; ++holdersSeen) ::kill(pid, SIGKILL);
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(holdersSeen, 1);
    // The plain detach is tried first and fails because of the open file; only then comes the one
    // with -force.
    EXPECT_EQ(f.hdiutilCalls(),
              f.attachCall() + "detach " + f.mountPoint() + "\ndetach -force " + f.mountPoint() + "\n");
    EXPECT_FALSE(exists(f.mountPoint()));
}

}  // namespace
}  // namespace varnok::launcher
