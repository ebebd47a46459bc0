// Checks on candidate bundles: versions, file digests, Info.plist facts and verifyBundle's verdicts.
#include "core/bundle_check.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/sha256.h"
#include "core/tools.h"
#include "launcher_core/fake_platform.h"
#include "support/tempdir.h"

namespace varnok::launcher {
namespace {

using varnok::testing::readFile;
using varnok::testing::TempDir;
using varnok::testing::writeFile;

// The made bundles carry this identifier and verifyBundle gets it as the expected one. The
// messages in Refusals spell it out as text, so a change here must be made there too.
constexpr const char* kID = "net.varnokqx3.launcher";

// dictBody goes in unescaped and becomes the root element as it stands, so it must be well-formed
// XML. It need not be a dict: the array case below passes another root on purpose.
std::string xmlPlist(const std::string& dictBody) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           dictBody + "\n</plist>\n";
}

// id and version are not escaped, so neither may hold characters such as & or <. The executable
// named here is the file makeBundle writes.
std::string infoDict(const std::string& id, const std::string& version) {
    return xmlPlist("<dict>\n<key>CFBundleIdentifier</key><string>" + id +
                    "</string>\n<key>CFBundleShortVersionString</key><string>" + version +
                    "</string>\n<key>CFBundleExecutable</key><string>VarnokQX3</string>\n</dict>");
}

// The bundle is left unsigned. A test that runs a codesign which checks seals must sign it after
// this call.
void makeBundle(const std::string& bundle, const std::string& id, const std::string& version) {
    writeFile(bundle + "/Contents/Info.plist", infoDict(id, version));
    writeFile(bundle + "/Contents/MacOS/VarnokQX3", "#!/bin/sh\n");
}

// The rows fix the parsing rules. Only the first non-empty piece between hyphens counts, so "-1.2"
// gives 1, 2 and "4.-5" gives just 4. Empty parts between dots are dropped, but a part that is not
// wholly a number stays as 0 and keeps its place: "1.x.3" gives 1, 0, 3. A leading plus is
// accepted, and a value one above the 64-bit maximum becomes 0 instead of wrapping.
TEST(LauncherVersions, Parts) {
    const struct {
        const char* text;
        std::vector<std::int64_t> parts;
    } cases[] = {
        {"1.2.3", {1, 2, 3}},
        {"1.2.3-beta", {1, 2, 3}},
        {"1.2.3-beta-2", {1, 2, 3}},
        {"-1.2", {1, 2}},
        {"--", {}},
        {"", {}},
        {"1..2.", {1, 2}},
        {"1.x.3", {1, 0, 3}},
        {"+4.+5", {4, 5}},
        {"4.-5", {4}},
        {"1.2a", {1, 0}},
        {"1. 2", {1, 0}},
        {"+.-", {0}},
        {"9223372036854775807", {9223372036854775807LL}},
        {"9223372036854775808", {0}},
        {"007", {7}},
    };
    for (const auto& c : cases) EXPECT_EQ(versionParts(c.text), c.parts) << c.text;
}

// Parts compare as numbers, so 1.10 is above 1.9, and the shorter list is filled up with zeros, so
// "1.2" equals "1.2.0" and "" equals "0". A suffix after a hyphen does not count: a beta equals
// its release.
TEST(LauncherVersions, Order) {
    const struct {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"1.2", "1.2.0", 0},       {"1.10", "1.9", 1},   {"1.2.3-beta", "1.2.3", 0}, {"1.2.x", "1.2.0", 0},
        {"2", "10", -1},           {"0.3.0", "0.3.1", -1}, {"1.0.0.1", "1", 1},        {"", "0", 0},
        {"1.+1", "1.1", 0},         {"3.0", "2.99.99", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmpVersion(c.a, c.b), c.result) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign exactly, which also holds cmpVersion to -1, 0
        // and 1 and not just to some negative or positive number.
        EXPECT_EQ(cmpVersion(c.b, c.a), -c.result) << c.b << " vs " << c.a;
    }
}

// The large case is 3145745 bytes, three full reads and one of 17. An empty file still has a
// digest, while a file that cannot be read gives no value, so callers can tell the two apart.
TEST(LauncherFileDigest, ContentsOfAnySizeAndWhatCannotBeRead) {
    TempDir t;
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"abc", "abc"},
        // Spans several of the 1 MiB reads, the last one short.
        {"large", std::string(3 * 1048576 + 17, 'z')},
    };
    for (const auto& c : cases) {
        writeFile(t / c.name, c.content);
        EXPECT_EQ(sha256File(t / c.name), sha256Hex(c.content)) << c.name;
    }
    // The loop only shows that sha256File and sha256Hex agree. This fixed digest of "abc" would
    // also catch a mistake the two have in common.
    EXPECT_EQ(sha256File(t / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256File(t / "missing"), std::nullopt);
    EXPECT_EQ(sha256File(t.path()), std::nullopt) << "a folder";
    // A pipe with no writer is refused at once instead of blocking the self-update.
    ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(sha256File(t / "pipe"), std::nullopt) << "a pipe";
}

TEST(LauncherBundleInfo, XmlAndBinaryPlists) {
    TempDir t;
    writeFile(t / "xml.app/Contents/Info.plist", infoDict("a.b.c", "1.2"));
    EXPECT_EQ(bundleInfo(t / "xml.app")->identifier, "a.b.c");
    EXPECT_EQ(bundleInfo(t / "xml.app")->version, "1.2");

    plist_t dict = plist_new_dict();
    // The dict takes over the string nodes, so the single plist_free below releases them as well.
    plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string("bin.id"));
    plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string("2.0"));
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(dict, &bin, &len);
    plist_free(dict);
    ASSERT_NE(bin, nullptr);
    // A binary plist holds zero bytes, so the length has to be passed; without it the string would
    // end at the first one. The string is a copy, which is why bin can be freed straight after.
    writeFile(t / "bin.app/Contents/Info.plist", std::string(bin, len));
    std::free(bin);
    const auto info = bundleInfo(t / "bin.app");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identifier, "bin.id");
    EXPECT_EQ(info->version, "2.0");
}

TEST(LauncherBundleInfo, MissingOrNonTextKeysAndUnreadablePlists) {
    TempDir t;
    writeFile(t / "partial.app/Contents/Info.plist",
              xmlPlist("<dict><key>CFBundleIdentifier</key><string>x.y</string>"
                       "<key>CFBundleShortVersionString</key><integer>3</integer></dict>"));
    // One unusable key does not spoil the rest: the result exists, the identifier is filled in and
    // the version stays empty.
    const auto partial = bundleInfo(t / "partial.app");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->identifier, "x.y");
    EXPECT_EQ(partial->version, "") << "an integer is not a text";

    writeFile(t / "array.app/Contents/Info.plist", xmlPlist("<array><string>x</string></array>"));
    writeFile(t / "broken.app/Contents/Info.plist", "<plist><dict><key>");
    // A root that is not a dict, XML that breaks off and a missing file all end in no value,
    // unlike the partial plist above.
    for (const char* b : {"array.app", "broken.app", "missing.app"}) EXPECT_FALSE(bundleInfo(t / b)) << b;
}

struct LauncherVerifyBundle : ::testing::Test {
    TempDir t;
    testing::FakePlatform platform;

    // A codesign that keeps its arguments and rejects a bundle holding a file "tampered".
    void SetUp() override {
        // The script finds its own folder through $0, so the arguments land beside it in the
        // test's folder. The bundle is $4 because three options come before it; another option in
        // verifyBundle's call would shift it and the tampered check would look at the wrong path.
        writeFile(t / "codesign",
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/codesign.args\"\n"
                  "if [ -e \"$4/tampered\" ]; then echo \"$4: a sealed resource is missing or invalid\"; exit 1; fi\n");
        ::chmod((t / "codesign").c_str(), 0755);
        platform.tools["codesign"] = t / "codesign";
    }
};

TEST_F(LauncherVerifyBundle, AcceptsTheRightBundleAfterTheSignatureCheck) {
    makeBundle(t / "VarnokQX3.app", kID, "0.4.0");
    const auto r = verifyBundle(platform, t / "VarnokQX3.app", "0.4.0", kID);
    // The text after << is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(r) << r.error().text;
    EXPECT_EQ(readFile(t / "codesign.args"), "--verify\n--deep\n--strict\n" + (t / "VarnokQX3.app") + "\n");
}

// Each bundle has a single thing wrong with it, or is asked for under another version, so each
// message can be traced to one check.
TEST_F(LauncherVerifyBundle, Refusals) {
    makeBundle(t / "good.app", kID, "0.4.0");
    // The link leads to a bundle that is itself acceptable, so only its being a link can cause the
    // refusal.
    std::filesystem::create_directory_symlink(t / "good.app", t / "link.app");
    writeFile(t / "file.app", "not a folder");
    makeBundle(t / "other.app", "com.example.other", "0.4.0");
    // Versions are matched as text here: cmpVersion takes 2.1 and 2.1.0 as equal, yet verifyBundle
    // refuses the pair.
    makeBundle(t / "short.app", kID, "2.1");
    // With no Info.plist to read, the message shows a dash in place of the identifier and version.
    std::filesystem::create_directories(t / "noplist.app/Contents");
    makeBundle(t / "tampered.app", kID, "0.4.0");
    writeFile(t / "tampered.app/tampered", "");

    const struct {
        const char* bundle;
        const char* expected;
        std::string error;
    } cases[] = {
        {"link.app", "0.4.0", "no app bundle at " + (t / "link.app")},
        {"file.app", "0.4.0", "no app bundle at " + (t / "file.app")},
        {"missing.app", "0.4.0", "no app bundle at " + (t / "missing.app")},
        {"other.app", "0.4.0", "unexpected bundle com.example.other 0.4.0 (expected net.varnokqx3.launcher 0.4.0)"},
        {"short.app", "2.1.0", "unexpected bundle net.varnokqx3.launcher 2.1 (expected net.varnokqx3.launcher 2.1.0)"},
        {"good.app", "0.4", "unexpected bundle net.varnokqx3.launcher 0.4.0 (expected net.varnokqx3.launcher 0.4)"},
        {"noplist.app", "0.4.0", "unexpected bundle - (expected net.varnokqx3.launcher 0.4.0)"},
        {"tampered.app", "0.4.0",
         "signature check failed: " + (t / "tampered.app") + ": a sealed resource is missing or invalid"},
    };
    for (const auto& c : cases) {
        // The script leaves its arguments file behind, so it is removed before each case;
        // otherwise a run from an earlier case would count for this one.
        std::filesystem::remove(t / "codesign.args");
        const auto r = verifyBundle(platform, t / c.bundle, c.expected, kID);
        // This has to end the test on an unexpected success, because the next line needs an error
        // to read.
        ASSERT_FALSE(r) << c.bundle;
        EXPECT_EQ(r.error().text, c.error) << c.bundle;
        // codesign runs only for a bundle that passed the cheaper checks.
        EXPECT_EQ(varnok::testing::exists(t / "codesign.args"), std::string(c.bundle) == "tampered.app") << c.bundle;
    }
}

TEST_F(LauncherVerifyBundle, ACodesignThatCannotRunRejects) {
    makeBundle(t / "VarnokQX3.app", kID, "0.4.0");
    platform.tools["codesign"] = t / "no-such-codesign";
    const auto r = verifyBundle(platform, t / "VarnokQX3.app", "0.4.0", kID);
    ASSERT_FALSE(r);
    // rfind with position 0 can only match at the very start, so this is a test for the prefix.
    EXPECT_EQ(r.error().text.rfind("signature check failed: ", 0), 0u) << r.error().text;
    EXPECT_NE(r.error().text.find("No such file or directory"), std::string::npos) << r.error().text;
}

// The stand-in codesign the bundle ships, as the platform names it.
TEST(LauncherVerifyBundleWithStandIn, AcceptsTheSealedBundleAndNamesWhatChanged) {
    TempDir t;
    testing::FakePlatform platform;
    const std::string b = t / "VarnokQX3.app";
    makeBundle(b, kID, "0.4.0");
    // A lone dash as the identity asks for an ad-hoc signature, which needs no certificate. The
    // bundle must be complete by now, since the seal covers the files as they are at this moment.
    const Captured seal = runTool(platform.toolPath("codesign"), {"--force", "--sign", "-", b});
    ASSERT_EQ(seal.status, 0) << seal.output;
    const auto ok = verifyBundle(platform, b, "0.4.0", kID);
    EXPECT_TRUE(ok) << ok.error().text;

    // Only the executable changes. Info.plist still gives the right identifier and version, so the
    // refusal can come from nothing but the signature check.
    writeFile(b + "/Contents/MacOS/VarnokQX3", "#!/bin/sh\necho changed\n");
    const auto changed = verifyBundle(platform, b, "0.4.0", kID);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text, "signature check failed: " + b +
                                        ": a sealed resource is missing or invalid\nfile modified: " + b +
                                        "/Contents/MacOS/VarnokQX3 (content)");
}

}  // namespace
}  // namespace varnok::launcher
