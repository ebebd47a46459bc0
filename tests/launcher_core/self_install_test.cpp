// The offer to install the launcher into the install folder: when it is not made, what accepting
// hands to the swap preparation, and the marker file that remembers a refusal.
#include <sys/stat.h>

#include "core/swap_plan.h"
#include "self_update_fixture.h"

namespace varnok::launcher {
namespace {

using testing::readFile;
using testing::ReadOnlyFolder;
using testing::SelfUpdateFixture;
using testing::writeFile;

// Each test builds a SelfUpdateFixture, adjusts its settings or the bundles on disk, scripts the
// answers to the alerts and runs selfInstallCheck. True means the launch goes on from the present
// place, false that the launcher is to quit for the swap. An answer is the index of a button: 0
// installs, 1 is "not now". The tests then read the alerts, the statuses, the log, the swap plan
// and the marker file, which holds one "bundle path|version" line per refusal and carries over
// between calls on the same fixture.
std::string markerFile(const SelfUpdateFixture& f) { return f.settings.xplatDir + "/self-install-declined.txt"; }

// The context is built anew for each call, so a test may change the settings between two calls.
bool selfInstall(SelfUpdateFixture& f) {
    auto ctx = f.ctx();
    return selfInstallCheck(ctx, *f.ui);
}

TEST(LauncherSelfInstall, NoOfferWhereTheAppAlreadyBelongsOrCannotGo) {
    const struct {
        const char* name;
        std::string version;  // of the running app
        // Both this and logLine are functions because the paths are known only once the case's
        // fixture has made its temporary folder.
        std::function<void(SelfUpdateFixture&)> setUp;
        std::function<std::string(const SelfUpdateFixture&)> logLine;  // empty: nothing logged
    } cases[] = {
        {"running from the install place", "1.0.0",
         [](SelfUpdateFixture& f) {
             f.settings.appBundle = f.settings.installTarget;
             f.makeBundle(f.settings.appBundle, f.settings.bundleID, f.settings.appVersion);
         },
         [](const SelfUpdateFixture&) { return std::string(); }},
        {"running from the user's own Applications folder", "1.0.0",
         [](SelfUpdateFixture& f) {
             // This is home/Applications below the temporary folder, a different place from the
             // fixture's installDir.
             f.settings.appBundle = f.settings.envValue("HOME") + "/Applications/VarnokQX3.app";
             f.makeBundle(f.settings.appBundle, f.settings.bundleID, f.settings.appVersion);
         },
         [](const SelfUpdateFixture&) { return std::string(); }},
        {"the same version installed", "1.0.0",
         [](SelfUpdateFixture& f) { f.makeBundle(f.settings.installTarget, f.settings.bundleID, "1.0.0"); },
         [](const SelfUpdateFixture& f) {
             return "self-install: " + f.settings.installTarget + " already has 1.0.0 (this copy 1.0.0 at " +
                    f.settings.appBundle + "); running from here";
         }},
        {"a newer version installed, by number not by text", "1.0.9",
         [](SelfUpdateFixture& f) { f.makeBundle(f.settings.installTarget, f.settings.bundleID, "1.0.10"); },
         [](const SelfUpdateFixture& f) {
             // Compared as text, "1.0.10" would sort before "1.0.9", since '1' comes before '9';
             // compared by number, 10 is above 9 and the installed copy is newer.
             return "self-install: " + f.settings.installTarget + " already has 1.0.10 (this copy 1.0.9 at " +
                    f.settings.appBundle + "); running from here";
         }},
        {"an install folder that is missing", "1.0.0",
         [](SelfUpdateFixture& f) {
             // The fixture derived installTarget from the old installDir, so both have to be set
             // again.
             f.settings.installDir = f.t / "NoSuchFolder";
             f.settings.installTarget = f.settings.installDir + "/VarnokQX3.app";
         },
         [](const SelfUpdateFixture& f) {
             return "self-install: " + f.settings.installDir + " not writable; running from here";
         }},
    };
    for (const auto& c : cases) {
        SelfUpdateFixture f;
        // The version goes in before setUp, which may build a bundle from it.
        f.settings.appVersion = c.version;
        c.setUp(f);
        EXPECT_TRUE(selfInstall(f)) << c.name;
        EXPECT_TRUE(f.platform.alerts.empty()) << c.name;
        const std::string line = c.logLine(f);
        if (line.empty()) {
            EXPECT_EQ(f.logText(), "") << c.name;
        } else {
            EXPECT_TRUE(f.logHas(line)) << c.name << "\n" << f.logText();
        }
        // An offer that was not made is no refusal, so no entry may keep a later one from being
        // made.
        EXPECT_FALSE(testing::exists(markerFile(f))) << c.name;
    }
}

TEST(LauncherSelfInstall, AnInstallFolderOnAReadOnlyMountIsNotOffered) {
    SelfUpdateFixture f;
    // Declared after the fixture, so it is destroyed first and the folder is writable again before
    // the temporary folder is removed.
    ReadOnlyFolder readOnly(f.settings.installDir);
    ASSERT_TRUE(readOnly.ok());
    EXPECT_TRUE(selfInstall(f));
    EXPECT_TRUE(f.platform.alerts.empty());
    EXPECT_TRUE(f.logHas("self-install: " + f.settings.installDir + " not writable; running from here"));
}

// The installed version counts only for the same bundle identifier: 7.0.0 is above the running
// 1.0.0, yet as another app's version it does not stop the offer.
TEST(LauncherSelfInstall, AnOlderCopyAnotherAppOrAnUnreadableOneAtTheInstallPlaceStillGetTheOffer) {
    const struct {
        const char* name;
        std::optional<std::string> plist;  // none: nothing at the install place
    } cases[] = {
        {"nothing there", std::nullopt},
        {"an older version", testing::infoPlist(VARNOK_BUNDLE_ID, "0.9.5")},
        {"another app, newer", testing::infoPlist("com.example.other", "7.0.0")},
        {"an unreadable Info.plist", "not a property list"},
    };
    for (const auto& c : cases) {
        SelfUpdateFixture f;
        // Info.plist is the only file written here: identifier and version are read from it, and
        // no signature is needed for the offer to be decided.
        if (c.plist) writeFile(f.settings.installTarget + "/Contents/Info.plist", *c.plist);
        f.platform.answers = {1};
        EXPECT_TRUE(selfInstall(f)) << c.name;
        // An assertion that ends the test, because the lines below index the first alert.
        ASSERT_EQ(f.platform.alerts.size(), 1u) << c.name;
        EXPECT_EQ(f.platform.alerts[0].text, f.texts.T("mac_install_offer")) << c.name;
        // The order of the buttons is part of the check, since the answers are indexes into it.
        EXPECT_EQ(f.platform.alerts[0].buttons,
                  (std::vector<std::string>{f.texts.T("btn_install"), f.texts.T("btn_not_now")}))
            << c.name;
        EXPECT_EQ(f.platform.alerts[0].style, AlertStyle::informational) << c.name;
    }
}

TEST(LauncherSelfInstall, AcceptingStagesTheRunningAppForTheInstallPlaceAndQuits) {
    // The empty string stands for nothing at the install place, and is also what the plan's "from"
    // must then hold.
    for (const auto& existing : {std::string(), std::string("0.9.5")}) {
        SelfUpdateFixture f;
        if (!existing.empty()) f.makeBundle(f.settings.installTarget, f.settings.bundleID, existing);
        f.platform.answers = {0};
        EXPECT_FALSE(selfInstall(f)) << existing;
        ASSERT_EQ(f.platform.statuses.size(), 2u) << existing;
        EXPECT_EQ(f.platform.statuses[0].text, f.texts.T("mac_installing"));
        EXPECT_FALSE(f.platform.statuses[0].value) << "the bar spins";
        EXPECT_EQ(f.platform.statuses[1].text, f.texts.T("xplat_done"));
        EXPECT_EQ(f.platform.statuses[1].value, 100);
        // The plan is read back from its file, so what was written is checked too.
        const auto plan = readPlan(f.settings.swapPlanURL);
        ASSERT_TRUE(plan) << existing;
        EXPECT_EQ(plan->op, "install");
        EXPECT_EQ(plan->from, existing) << "the version found at the install place";
        EXPECT_EQ(plan->to, "1.0.0");
        EXPECT_EQ(plan->source, f.settings.appBundle);
        EXPECT_EQ(plan->target, f.settings.installTarget);
        EXPECT_EQ(testing::bundleVersion(plan->staged), "1.0.0");
        // Nothing at the install place changes before the launcher has quit.
        EXPECT_EQ(testing::bundleVersion(f.settings.installTarget), existing);
    }
}

TEST(LauncherSelfInstall, AFailedInstallSaysWhyAndTheLaunchGoesOnFromHere) {
    SelfUpdateFixture f;
    // A copy changed after signing: the check of the staged copy refuses it.
    writeFile(f.settings.appBundle + "/Contents/Resources/bin/varnok-update", "changed\n");
    f.platform.answers = {0};
    EXPECT_TRUE(selfInstall(f));
    // The first alert is the offer, the second the report of the failure.
    ASSERT_EQ(f.platform.alerts.size(), 2u);
    const std::string failed = f.texts.T("mac_install_failed") + " signature check failed: ";
    EXPECT_EQ(f.platform.alerts[1].text.substr(0, failed.size()), failed) << f.platform.alerts[1].text;
    EXPECT_EQ(f.platform.alerts[1].buttons, std::vector<std::string>{f.texts.T("btn_continue")});
    EXPECT_EQ(f.platform.alerts[1].style, AlertStyle::warning);
    // The extra 1 skips the space between the fixed text and the reason, so the log must carry the
    // same reason as the alert.
    const std::string why = f.platform.alerts[1].text.substr(f.texts.T("mac_install_failed").size() + 1);
    EXPECT_TRUE(f.logHas("self-install failed: " + why)) << f.logText();
    EXPECT_FALSE(testing::exists(f.settings.installTarget));
    EXPECT_FALSE(testing::exists(markerFile(f))) << "a failure is no refusal";
}

TEST(LauncherSelfInstall, NotNowIsRememberedForThisPlaceAndVersion) {
    SelfUpdateFixture f;
    const std::string entry = f.settings.appBundle + "|1.0.0";
    // Two answers are scripted, but the repeated call must not ask: a second question would raise
    // the number of alerts to 2.
    f.platform.answers = {1, 1};
    EXPECT_TRUE(selfInstall(f));
    EXPECT_TRUE(selfInstall(f));
    EXPECT_EQ(f.platform.alerts.size(), 1u) << "asked once";
    EXPECT_EQ(readFile(markerFile(f)), entry + "\n");
    EXPECT_TRUE(f.logHas("self-install declined for " + entry));
    struct stat st;
    // The fixture only names this folder and never creates it, so its mode comes from the code
    // under test. The mask drops the file type bits and leaves the permissions.
    ASSERT_EQ(::stat(f.settings.xplatDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Another version at the same place, or the same version at another place, asks again.
    f.settings.appVersion = "1.0.1";
    EXPECT_TRUE(selfInstall(f));
    f.settings.appVersion = "1.0.0";
    // No bundle is made on the Desktop: the refusal is recorded from the path and version in the
    // settings.
    f.settings.appBundle = f.t / "Desktop/VarnokQX3.app";
    EXPECT_TRUE(selfInstall(f));
    EXPECT_EQ(f.platform.alerts.size(), 3u);
    // New entries go at the end, and the earlier ones stay as they were.
    EXPECT_EQ(readFile(markerFile(f)), entry + "\n" + f.t.path() + "/Downloads/VarnokQX3.app|1.0.1\n" +
                                           f.settings.appBundle + "|1.0.0\n");
}

TEST(LauncherSelfInstall, TheMarkerFileKeepsTheTwentyNewestEntriesAndSkipsEmptyLines) {
    SelfUpdateFixture f;
    writeFile(markerFile(f), "\n\n" + f.settings.appBundle + "|0.1.0\n\n");
    f.settings.appVersion = "0.1.0";
    EXPECT_TRUE(selfInstall(f));
    EXPECT_TRUE(f.platform.alerts.empty()) << "declined before, between empty lines";

    std::string want;
    // With 0.1.0 already in the file, 25 refusals make 26 entries. The newest twenty are 1.0.5 to
    // 1.0.24, hence the limit of 5 for what is expected to remain.
    for (int i = 0; i < 25; ++i) {
        f.settings.appVersion = "1.0." + std::to_string(i);
        f.platform.answers = {1};
        EXPECT_TRUE(selfInstall(f));
        if (i >= 5) want += f.settings.appBundle + "|1.0." + std::to_string(i) + "\n";
    }
    EXPECT_EQ(f.platform.alerts.size(), 25u);
    // The exact comparison also shows that the empty lines and the 0.1.0 entry are gone.
    EXPECT_EQ(readFile(markerFile(f)), want);
}

}  // namespace
}  // namespace varnok::launcher
