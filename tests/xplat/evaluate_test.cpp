// What an accepted directory means for this installation (pure evaluation).
#include <gtest/gtest.h>

#include "xplat/evaluate.h"
#include "trust/xplat.h"

namespace varnok {
namespace {

// Checks Evaluate(), which turns an accepted directory, the running version, the system version
// and the skipped version into the XplatInfo a launcher acts on, with no files or network
// involved. This helper builds an unsigned directory with a single platform entry, which is enough
// because Evaluate() takes the release as already accepted. The tests then vary one input at a
// time and compare the resulting flags.
XplatRelease directory(std::string minXplat, std::string platform, std::string version, std::string minSystem) {
    XplatRelease r;
    r.Format = 1;
    r.Channel = "varnok-xplat";
    r.Serial = 42;
    r.PublishedUTC = "2025-03-01T12:00:00Z";
    r.MinXplat = std::move(minXplat);
    XplatPackage p;
    p.Version = version;
    p.Path = "xplat/VarnokQX3-" + platform + "-" + version + (platform == "macos" ? ".dmg" : ".tar.xz");
    p.Size = 123456;
    p.SHA256 = std::string(64, 'c');
    p.MinSystem = std::move(minSystem);
    r.Platforms[platform] = p;
    return r;
}

// A null directory makes the skipped version and the feed address irrelevant, although both are
// passed. Comparing whole objects also ensures that the fields not set here keep their defaults.
// The "-xplat" suffix is cut from the current version.
TEST(Evaluate, WithoutDirectoryOnlyTheBaseFields) {
    const XplatInfo i = Evaluate(nullptr, "linux-x86_64", "0.2.7-xplat", "2.36", "0.3.0", "https://f/");
    XplatInfo want;
    want.Platform = "linux-x86_64";
    want.Current = "0.2.7";
    want.System = "2.36";
    EXPECT_EQ(i, want);
}

TEST(Evaluate, OfferedPackageCopiesTheEntry) {
    const XplatRelease rel = directory("0.1.0", "linux-x86_64", "1.3.0", "2.31");
    const XplatInfo i = Evaluate(&rel, "linux-x86_64", "0.2.7-xplat", "2.36", "", "https://h/feed/");
    EXPECT_TRUE(i.Available);
    EXPECT_EQ(i.Serial, 42);
    EXPECT_EQ(i.MinXplat, "0.1.0");
    EXPECT_EQ(i.Offered, "1.3.0");
    EXPECT_EQ(i.MinSystem, "2.31");
    // The feed address and the entry's path are joined directly, so the address has to end in a
    // slash.
    EXPECT_EQ(i.URL, "https://h/feed/xplat/VarnokQX3-linux-x86_64-1.3.0.tar.xz");
    EXPECT_EQ(i.Size, 123456);
    EXPECT_EQ(i.SHA256, std::string(64, 'c'));
    EXPECT_TRUE(i.Update);
    EXPECT_FALSE(i.Required);
    EXPECT_FALSE(i.Skipped);
    EXPECT_TRUE(i.SystemOK);
    EXPECT_EQ(i.Note, "");
}

TEST(Evaluate, Decisions) {
    struct Case {
        const char* name;
        std::string current, minXplat, offered, system, minSystem, skipped;
        // The underscore separates the expected flag from the skipped version, which is an input.
        bool update, required, skipped_, systemOk;
    };
    // Update and Required are independent: running 0.2.7 with minimum 0.3.0 and offer 0.2.0 is
    // required, yet there is nothing to update to. Versions compare number by number, so 1.10.0 is
    // above 1.9.0 and 2.35 equals 2.35.0. A system version that is empty or cannot be compared
    // counts as good enough, whereas a current version that cannot be compared gives no update.
    const Case cases[] = {
        {"newer", "1.1.9", "1.0.0", "1.2.0", "2.36", "2.31", "", true, false, false, true},
        {"same version", "1.2.0", "1.0.0", "1.2.0", "2.36", "2.31", "", false, false, false, true},
        {"older offered", "1.3.0", "1.0.0", "1.2.0", "2.36", "2.31", "", false, false, false, true},
        {"skipped", "1.1.9", "1.0.0", "1.2.0", "2.36", "2.31", "1.2.0", false, false, true, true},
        {"skip of another version", "1.1.9", "1.0.0", "1.2.0", "2.36", "2.31", "1.2.1", true, false, false, true},
        {"required is never skipped", "1.1.9", "1.2.0", "1.2.0", "2.36", "2.31", "1.2.0", true, true, false, true},
        {"required and older offered", "0.2.7", "0.3.0", "0.2.0", "2.36", "2.31", "", false, true, false, true},
        {"system too old", "1.1.9", "1.0.0", "1.2.0", "2.31", "2.35", "", true, false, false, false},
        {"system equal", "1.1.9", "1.0.0", "1.2.0", "2.35", "2.35.0", "", true, false, false, true},
        {"system unmeasured", "1.1.9", "1.0.0", "1.2.0", "", "99.0", "", true, false, false, true},
        {"system not comparable", "1.1.9", "1.0.0", "1.2.0", "beta.14", "99.0", "", true, false, false, true},
        {"current not comparable", "dev", "1.0.0", "1.2.0", "2.36", "2.31", "", false, false, false, true},
        {"numeric not textual order", "1.9.0", "1.0.0", "1.10.0", "2.36", "2.31", "", true, false, false, true},
    };
    for (const auto& c : cases) {
        const XplatRelease rel = directory(c.minXplat, "linux-x86_64", c.offered, c.minSystem);
        const XplatInfo i = Evaluate(&rel, "linux-x86_64", c.current + "-xplat", c.system, c.skipped, "https://f/");
        EXPECT_EQ(i.Current, c.current) << c.name;
        EXPECT_EQ(i.Update, c.update) << c.name;
        EXPECT_EQ(i.Required, c.required) << c.name;
        EXPECT_EQ(i.Skipped, c.skipped_) << c.name;
        EXPECT_EQ(i.SystemOK, c.systemOk) << c.name;
    }
}

// The directory is available but has only a macos entry, so the package fields stay empty and the
// note says why. Required comes from 0.2.7 being below 0.3.0.
TEST(Evaluate, NoEntryForThePlatform) {
    const XplatRelease rel = directory("0.3.0", "macos", "1.2.0", "12.0");
    const XplatInfo i = Evaluate(&rel, "linux-x86_64", "0.2.7-xplat", "2.36", "", "https://f/");
    EXPECT_TRUE(i.Available);
    EXPECT_EQ(i.Note, "no package for this platform");
    EXPECT_FALSE(i.Update);
    EXPECT_TRUE(i.Required);  // the directory's minimum still applies
    EXPECT_TRUE(i.SystemOK);
    EXPECT_EQ(i.Offered, "");
    EXPECT_EQ(i.URL, "");
    EXPECT_EQ(i.Size, 0);
}

}  // namespace
}  // namespace varnok
