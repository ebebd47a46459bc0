/*
 * Runs tables of cases against ValidateXplat and the version helpers cmpVersion, CoreVersion,
 * isTripleVersion and isSystemVersion. In both validation tests a case is a name and a lambda: the
 * loop takes a fresh validXplat(), lets the lambda change it and validates the result. One table
 * expects a refusal with an exact message and the integrity kind, the other expects acceptance
 * right at the limits, so the two together pin where a rule changes its answer. No state passes
 * from one case to the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "trust_fixtures.h"
#include "common/version.h"
#include "trust/xplat.h"

namespace varnok {
namespace {

using testing::digestOf;
using testing::validXplat;

TEST(ValidateXplat, RefusedDirectoriesWithTheirReasons) {
    // Faults in the top-level fields share this one text. A fault inside a platform entry gets a
    // text that names the entry's key, as in badMac, and an unknown key is quoted back.
    const std::string bad = "ungültiges Paketverzeichnis";
    const std::string badMac = "ungültige Paketangabe für macos";
    struct Case {
        std::string name;
        std::function<void(XplatRelease&)> change;
        std::string msg;
    };
    const std::vector<Case> cases = {
        {"format 2", [](XplatRelease& r) { r.Format = 2; }, bad},
        {"channel in other case", [](XplatRelease& r) { r.Channel = "Varnok-Xplat"; }, bad},
        {"serial 0", [](XplatRelease& r) { r.Serial = 0; }, bad},
        {"bad date", [](XplatRelease& r) { r.PublishedUTC = "yesterday"; }, bad},
        {"minXplat of two numbers", [](XplatRelease& r) { r.MinXplat = "0.2"; }, bad},
        {"minXplat with leading zero", [](XplatRelease& r) { r.MinXplat = "0.02.0"; }, bad},
        {"no platforms", [](XplatRelease& r) { r.Platforms.clear(); }, bad},
        {"unknown platform", [](XplatRelease& r) { r.Platforms["windows"] = r.Platforms["macos"]; },
         "unbekannte Plattform im Paketverzeichnis: \"windows\""},
        {"platform name in other case", [](XplatRelease& r) { r.Platforms.clear(); r.Platforms["MacOS"] = validXplat().Platforms["macos"]; },
         "unbekannte Plattform im Paketverzeichnis: \"MacOS\""},
        {"path names another platform",
         [](XplatRelease& r) { r.Platforms["macos"].Path = "xplat/VarnokQX3-linux-x86_64-0.3.1.dmg"; }, badMac},
        {"path version differs", [](XplatRelease& r) { r.Platforms["macos"].Path = "xplat/VarnokQX3-macos-0.3.2.dmg"; },
         badMac},
        {"path with the other extension",
         [](XplatRelease& r) { r.Platforms["macos"].Path = "xplat/VarnokQX3-macos-0.3.1.tar.xz"; }, badMac},
        {"path outside xplat/", [](XplatRelease& r) { r.Platforms["macos"].Path = "VarnokQX3-macos-0.3.1.dmg"; },
         badMac},
        {"version with suffix",
         [](XplatRelease& r) {
             // Path changes together with Version so that the two still agree. The refusal then
             // comes from the suffix and not from a file name that differs from the version.
             r.Platforms["macos"].Version = "0.3.1-beta";
             r.Platforms["macos"].Path = "xplat/VarnokQX3-macos-0.3.1-beta.dmg";
         },
         badMac},
        {"version with five digits",
         [](XplatRelease& r) {
             // Path and version agree here too, which leaves the five-digit number 10000 as the
             // only fault. The largest number the version tests below accept is 9999.
             r.Platforms["macos"].Version = "0.3.10000";
             r.Platforms["macos"].Path = "xplat/VarnokQX3-macos-0.3.10000.dmg";
         },
         badMac},
        {"size 0", [](XplatRelease& r) { r.Platforms["macos"].Size = 0; }, badMac},
        {"size over 1 GiB", [](XplatRelease& r) { r.Platforms["macos"].Size = 1073741825; }, badMac},
        {"upper-case digest", [](XplatRelease& r) { r.Platforms["macos"].SHA256 = std::string(64, 'F'); }, badMac},
        {"minSystem of one number", [](XplatRelease& r) { r.Platforms["macos"].MinSystem = "11"; }, badMac},
        {"minSystem of four numbers", [](XplatRelease& r) { r.Platforms["macos"].MinSystem = "10.15.7.1"; }, badMac},
        {"linux entry with dmg",
         [](XplatRelease& r) { r.Platforms["linux-x86_64"].Path = "xplat/VarnokQX3-linux-x86_64-0.3.1.dmg"; },
         "ungültige Paketangabe für linux-x86_64"},
        {"multilib entry with plain linux path",
         [](XplatRelease& r) {
             // The copied entry keeps a file name without "-multilib", so it does not fit its new
             // key. The message must name the new key, because the plain Linux entry is still
             // valid.
             r.Platforms["linux-x86_64-multilib"] = r.Platforms["linux-x86_64"];
         },
         "ungültige Paketangabe für linux-x86_64-multilib"},
    };
    // A new valid document per case means that only the case's own change can cause the refusal. A
    // change left over from an earlier case could hide a rule that no longer works.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XplatRelease r = validXplat();
        c.change(r);
        const Status st = ValidateXplat(r);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().msg, c.msg);
        EXPECT_EQ(st.error().kind, Kind::integrity);
    }
    // A null directory has to come back as an ordinary refusal with the general text.
    const Status none = ValidateXplat(nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().msg, bad);
}

TEST(ValidateXplat, AcceptsTheEdgesOfEachRule) {
    struct Case {
        std::string name;
        std::function<void(XplatRelease&)> change;
    };
    // The largest size, 1073741824, is 1024 * 1024 * 1024 bytes. The refusal table uses one byte
    // more, so a slip between "less" and "less or equal" fails one of the two tests.
    const std::vector<Case> cases = {
        {"size 1", [](XplatRelease& r) { r.Platforms["macos"].Size = 1; }},
        {"size of exactly 1 GiB", [](XplatRelease& r) { r.Platforms["macos"].Size = 1073741824; }},
        {"minSystem of two numbers", [](XplatRelease& r) { r.Platforms["macos"].MinSystem = "11.0"; }},
        {"minSystem of three numbers", [](XplatRelease& r) { r.Platforms["macos"].MinSystem = "10.15.7"; }},
        {"zeros and four digits",
         [](XplatRelease& r) {
             // A lone 0 does not count as a leading zero, and four digits are still allowed. Path
             // has to follow Version, since the file name contains it.
             r.MinXplat = "0.0.0";
             r.Platforms["macos"].Version = "9999.0.10";
             r.Platforms["macos"].Path = "xplat/VarnokQX3-macos-9999.0.10.dmg";
         }},
        {"all three platforms",
         [](XplatRelease& r) {
             // The file name repeats the whole platform key, "-multilib" included, which is what
             // the copied entry in the refusal test lacks.
             r.Platforms["linux-x86_64-multilib"] = {"0.3.1", "xplat/VarnokQX3-linux-x86_64-multilib-0.3.1.tar.xz", 5,
                                                     digestOf('3'), "2.17"};
         }},
        {"one platform", [](XplatRelease& r) { r.Platforms.erase("macos"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XplatRelease r = validXplat();
        c.change(r);
        const Status st = ValidateXplat(r);
        EXPECT_TRUE(st) << st.error().msg;
    }
}

TEST(XplatVersions, CmpVersion) {
    struct Case {
        std::string a, b;
        // The sign of the comparison, or nullopt when either side is not one to four plain numbers
        // joined by dots.
        std::optional<int> want;
    };
    // Missing numbers count as 0, so 1.2 equals 1.2.0.0. Parts compare as numbers and not as text:
    // 1.10 is above 1.9 because 10 > 9. Leading zeros are tolerated here (1.02 equals 1.2), unlike
    // in the stricter forms tested below. Signs, spaces, empty parts and suffixes make the result
    // nullopt, on whichever side the bad text stands.
    const Case cases[] = {
        {"1.2", "1.2.0.0", 0},
        {"1.10", "1.9", 1},
        {"1.9", "1.10", -1},
        {"1.02", "1.2", 0},
        {"0.2.7", "0.2.8", -1},
        {"2", "1.9.9.9", 1},
        {"1.2.3.4", "1.2.3.5", -1},
        {"1.2.3.4.5", "1.2", std::nullopt},
        {"1.2", "1.2.3.4.5", std::nullopt},
        {"1.-2", "1.2", std::nullopt},
        {"1.+2", "1.2", std::nullopt},
        {"1. 2", "1.2", std::nullopt},
        {"", "1.2", std::nullopt},
        {"1.2", "", std::nullopt},
        {"1..2", "1.0.2", std::nullopt},
        {"1.2-beta", "1.2", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cmpVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
    }
}

TEST(XplatVersions, CoreVersionAndVersionForms) {
    EXPECT_EQ(CoreVersion("0.2.7-xplat"), "0.2.7");
    EXPECT_EQ(CoreVersion("1.2.3"), "1.2.3");
    // The cut is at the first hyphen; cutting at the last one would leave "1.2.3-rc".
    EXPECT_EQ(CoreVersion("1.2.3-rc-1"), "1.2.3");
    // Pins the numeric part of programVersion, so a change to those numbers has to be made here as
    // well.
    EXPECT_EQ(CoreVersion(programVersion), "0.2.7");

    for (const char* v : {"0.0.0", "1.2.3", "9999.9999.9999", "10.0.1"}) EXPECT_TRUE(isTripleVersion(v)) << v;
    for (const char* v : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-beta", "1.2.10000", "1..3", "", "1.2.3."}) {
        EXPECT_FALSE(isTripleVersion(v)) << v;
    }
    // A system version has two or three numbers, where the triple form wants exactly three. 10.015
    // fails for its leading zero and not for its length.
    for (const char* v : {"12.0", "10.15.7"}) EXPECT_TRUE(isSystemVersion(v)) << v;
    for (const char* v : {"11", "10.15.7.1", "10.015"}) EXPECT_FALSE(isSystemVersion(v)) << v;
}

}  // namespace
}  // namespace varnok
