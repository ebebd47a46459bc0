// Start-up settings: language choice, scripted answers, folders, the bundle's identity, the mode.
#include "core/settings.h"
#include "core/ui.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <climits>
#include <filesystem>
#include <cstdlib>
#include <optional>

#include "fake_platform.h"
#include "support/tempdir.h"

namespace varnok::launcher {
namespace {

using testing::FakePlatform;
using varnok::testing::TempDir;
using varnok::testing::writeFile;

TEST(LauncherSettings, LanguageFromTheSettingOrThePreferredLanguages) {
    // The setting counts only when it is exactly a known code, so "EN" is passed over. Preferred
    // languages are treated more loosely: they are lower-cased and cut at "-" or "_", which turns
    // "de-AT" into "de" and "fr_CA" into "fr". They are tried in order, and "en" is the last
    // resort.
    const struct {
        const char* name;
        Environment env;
        std::vector<std::string> preferred;
        const char* want;
    } cases[] = {
        {"setting wins", {{"VARNOK_LANG", "tr"}}, {"de-DE"}, "tr"},
        {"setting with other case is ignored", {{"VARNOK_LANG", "EN"}}, {"pt-BR", "de-AT"}, "de"},
        {"unknown setting is ignored", {{"VARNOK_LANG", "pt"}}, {"fr_CA"}, "fr"},
        {"first known preferred language", {}, {"pt-BR", "de-AT"}, "de"},
        {"upper-case preference is folded", {}, {"IT"}, "it"},
        {"nothing known", {}, {"zh-Hans"}, "en"},
        {"no preference", {}, {}, "en"},
    };
    for (const auto& c : cases) EXPECT_EQ(chooseLanguage(c.env, c.preferred), c.want) << c.name;
}

TEST(LauncherSettings, ScriptedAnswersKeepOnlyWholeNumbers) {
    // Pieces between commas are judged one at a time, and a bad one disappears without taking the
    // rest along. " 1,2" gives only 2, since a blank already spoils a piece, and "1.5,2x,7" gives
    // only 7.
    const struct {
        const char* text;
        std::deque<int> want;
    } cases[] = {
        {"1,,x,2", {1, 2}}, {" 1,2", {2}},  {"-1", {-1}},          {"+3,0", {3, 0}},
        {"", {}},           {",,", {}},     {"1.5,2x,7", {7}},     {"99999999999999999999,4", {INT_MAX, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseAnswers(c.text), c.want) << c.text;
}

// Each piece on its own: a sign and digits is an answer whatever its size (held at the ends of the
// int range), anything else is no answer at all, so it cannot shift the answers after it.
TEST(LauncherSettings, ScriptedAnswerPieces) {
    const struct {
        const char* piece;
        std::optional<int> want;
    } cases[] = {
        {"0", 0},
        {"2", 2},
        {"-1", -1},
        {"+3", 3},
        {"-0", 0},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"9223372036854775808", INT_MAX},
        {"99999999999999999999", INT_MAX},
        {"-99999999999999999999", INT_MIN},
        {"+99999999999999999999999999999999999999999999", INT_MAX},
        {"x", std::nullopt},
        {"", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"\xef\xbc\x91", std::nullopt},  // a full-width digit one
    };
    for (const auto& c : cases) {
        // Between two answers, so a dropped or a kept piece shows in the order of what follows.
        std::deque<int> want{4};
        // The piece "007" must give 4, 7, 5 and the piece "x" must give 4, 5. A piece wrongly read
        // as 0 would show up as an extra entry between the two.
        if (c.want) want.push_back(*c.want);
        want.push_back(5);
        EXPECT_EQ(parseAnswers("4," + std::string(c.piece) + ",5"), want) << '"' << c.piece << '"';
    }
}

// A platform whose alerts run the armed timer at once and take the answer it ends them with.
struct TimerAnsweredPlatform : FakePlatform {
    // Stands for the alert on screen. It keeps the code passed to end, so runAlert can tell an
    // alert that the timer closed from one still waiting.
    struct Open : OpenAlert {
        std::optional<int> answer;
        bool snapshot(const std::string&) override { return true; }
        void end(int a) override { answer = a; }
    };
    int runAlert(const Alert& alert, std::optional<std::chrono::milliseconds> delay,
                 const std::function<void(OpenAlert&)>& onTimer) override {
        alerts.push_back(alert);
        // Lives only for this call, which is enough because the timer callback runs synchronously
        // before the return. A callback that kept the reference for later would be left with a
        // dangling one.
        Open open;
        if (delay) onTimer(open);
        return open.answer.value_or(-1);  // -1: left for the player
    }
};

// A huge scripted answer is used up by its own dialog; the one after it answers the next dialog.
TEST(LauncherSettings, HugeScriptedAnswerStillAnswersItsOwnDialog) {
    TimerAnsweredPlatform p;
    // Three answers for four dialogs. The first is far above the int range and is held at INT_MAX;
    // the last is one below INT_MIN and is held there. If the first were dropped instead, the
    // first dialog would get 1 and each later one would be off by one.
    Settings s = startUp({{"VARNOK_TEST_ANSWERS", "99999999999999999999,1,-2147483649"}}, p);
    UI ui(p, p, s);
    const std::vector<std::string> buttons{"Retry", "Quit"};
    // The code comes back as scripted although there are only two buttons; ask does not fit it to
    // the button list.
    EXPECT_EQ(ui.ask("first", buttons), INT_MAX);
    EXPECT_EQ(ui.ask("second", buttons), 1);
    EXPECT_EQ(ui.ask("third", buttons), INT_MIN);
    EXPECT_EQ(ui.ask("fourth", buttons), -1) << "no answers left: the dialog waits for the player";
    EXPECT_EQ(p.alerts.size(), 4u);
}

TEST(LauncherSettings, HelperModeOnlyWithExactlyTwoArguments) {
    // The count includes the program's name, so two arguments mean an argc of 3. The second entry
    // must also be the swap switch, as the "--other" case has the right count and is still
    // refused.
    const struct {
        std::vector<const char*> argv;
        bool want;
    } cases[] = {
        {{"VarnokQX3", "--varnok-swap", "/d/xplat/mac-swap.json"}, true},
        {{"VarnokQX3", "--varnok-swap"}, false},
        {{"VarnokQX3", "--varnok-swap", "a", "b"}, false},
        {{"VarnokQX3", "--other", "a"}, false},
        {{"VarnokQX3"}, false},
    };
    // Unlike the argv of main, these arrays have no null pointer after the last entry, so
    // isHelperMode must go by the count and not search for an end.
    for (const auto& c : cases) EXPECT_EQ(isHelperMode(int(c.argv.size()), c.argv.data()), c.want) << c.argv.size();
}

// An app bundle in a temp folder whose Info.plist is written as given (XML), or converted to the
// binary form with plistutil when asked.
std::string makeBundle(const TempDir& t, const std::string& plistBody) {
    // The bundle belongs to the caller's temporary folder and disappears with it. The executable
    // is an empty file: nothing runs it, it only gives the path from which startUp finds the
    // bundle.
    const std::string app = t / "Apps/VarnokQX3.app";
    writeFile(app + "/Contents/MacOS/VarnokQX3", "");
    writeFile(app + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + plistBody +
                  "</dict></plist>\n");
    return app;
}

TEST(LauncherSettings, FoldersAndTheBundlesIdentity) {
    TempDir t;
    const std::string app =
        makeBundle(t, "<key>CFBundleShortVersionString</key><string>1.2.0</string>"
                      "<key>CFBundleIdentifier</key><string>x</string>");
    // Started through a link: the bundle is the resolved one.
    ASSERT_EQ(::symlink((t / "Apps").c_str(), (t / "link").c_str()), 0);
    FakePlatform p;
    // The path goes through the link, while the expected bundle lies under Apps. Without resolving
    // the link, every path derived from the bundle would differ.
    p.exe = t / "link/VarnokQX3.app/Contents/MacOS/VarnokQX3";
    const Settings s = startUp({{"VARNOK_DATA_DIR", "/tmp/d"}, {"VARNOK_SNAPSHOT_DIR", "/tmp/snaps"},
                                {"VARNOK_TEST_ANSWERS", "1,0"}},
                               p);
    EXPECT_EQ(s.appBundle, app);
    EXPECT_EQ(s.res, app + "/Contents/Resources");
    EXPECT_EQ(s.updater, app + "/Contents/Resources/bin/varnok-update");
    EXPECT_EQ(s.dataDir, "/tmp/d");
    // Client, logs, package and plan paths all follow from the data folder, so the single setting
    // VARNOK_DATA_DIR moves them together.
    EXPECT_EQ(s.clientDir, "/tmp/d/prefix/drive_c/VarnokQX3");
    EXPECT_EQ(s.logsDir, "/tmp/d/logs");
    EXPECT_EQ(s.xplatDir, "/tmp/d/xplat");
    EXPECT_EQ(s.swapPlanURL, "/tmp/d/xplat/mac-swap.json");
    EXPECT_EQ(s.appVersion, "1.2.0");
    EXPECT_EQ(s.snapDir, std::optional<std::string>("/tmp/snaps"));
    EXPECT_EQ(s.testAnswers, (std::deque<int>{1, 0}));
    EXPECT_EQ(s.lang, "en");

    // Without settings: the platform's data folder, no snapshots, no answers.
    const Settings d = startUp({}, p);
    EXPECT_EQ(d.dataDir, p.dataDir);
    EXPECT_EQ(d.logsDir, p.dataDir + "/logs");
    EXPECT_FALSE(d.snapDir);
    EXPECT_TRUE(d.testAnswers.empty());
}

TEST(LauncherSettings, VersionFromEitherPlistFormOrZeros) {
    TempDir t;
    const std::string withVersion = "<key>CFBundleShortVersionString</key><string>2.5.1</string>";
    const struct {
        const char* name;
        std::string body;
        bool binary;
        const char* want;
    } cases[] = {
        {"xml", withVersion, false, "2.5.1"},
        {"binary", withVersion, true, "2.5.1"},
        {"missing key", "<key>CFBundleName</key><string>VarnokQX3</string>", false, "0.0.0"},
        {"not a text", "<key>CFBundleShortVersionString</key><integer>3</integer>", false, "0.0.0"},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder, so no Info.plist from an earlier case can be picked up.
        TempDir b;
        const std::string app = makeBundle(b, c.body);
        if (c.binary) {
            const std::string path = app + "/Contents/Info.plist";
            const std::string xml = varnok::testing::readFile(path);
            plist_t root = nullptr;
            plist_from_xml(xml.data(), uint32_t(xml.size()), &root);
            ASSERT_NE(root, nullptr);
            char* bin = nullptr;
            uint32_t len = 0;
            plist_to_bin(root, &bin, &len);
            ASSERT_NE(bin, nullptr);
            // Built with an explicit length because a binary plist may hold zero bytes. The string
            // copies the data, so the buffer can be freed below; the buffer and the plist tree are
            // separate allocations and each needs its own release.
            writeFile(path, std::string(bin, len));
            // Makes sure the conversion took place. Otherwise the binary case could pass while
            // reading plain XML a second time.
            ASSERT_EQ(varnok::testing::readFile(path).substr(0, 6), "bplist");
            std::free(bin);
            plist_free(root);
        }
        FakePlatform p;
        p.exe = app + "/Contents/MacOS/VarnokQX3";
        EXPECT_EQ(startUp({}, p).appVersion, c.want) << c.name;
    }
    // No Info.plist at all.
    FakePlatform p;
    p.exe = t / "none.app/Contents/MacOS/VarnokQX3";
    EXPECT_EQ(startUp({}, p).appVersion, "0.0.0");
}

// Started from an unpacked Linux package (through a desktop link, say), the launcher works from
// that folder; one marker missing and it is not a package folder.
TEST(LauncherSettings, ALinuxPackageFolderIsTheLaunchersInstall) {
    TempDir t;
    const std::string pkg = t / "Games/VarnokQX3";
    // wine counts as a folder, and the README is there only to bring it into being.
    for (const char* f : {"VarnokQX3", "VarnokQX3.sh", "varnok-update", "varnok-runtime.txt", "wine/README.txt"})
        writeFile(pkg + "/" + f, "x");
    ASSERT_EQ(::symlink((pkg + "/VarnokQX3").c_str(), (t / "VarnokQX3").c_str()), 0);
    FakePlatform p;
    p.exe = t / "VarnokQX3";
    const Settings s = startUp({{"VARNOK_FEED", "https://cdn.example.org/varnok/"}}, p, {"--rollback"});
    EXPECT_EQ(s.packageDir, pkg);
    EXPECT_EQ(s.updater, pkg + "/varnok-update");
    EXPECT_EQ(s.res, pkg + "/share");
    EXPECT_EQ(s.args, std::vector<std::string>{"--rollback"});
    EXPECT_EQ(s.feedArgs(), (std::vector<std::string>{"--feed", "https://cdn.example.org/varnok/"}));
    EXPECT_EQ(s.dataDir, p.dataDir);

    // The executable is not in this list, since it is the path the launcher was started from. Each
    // round builds a full package and removes one marker.
    for (const char* marker : {"VarnokQX3.sh", "varnok-update", "varnok-runtime.txt", "wine"}) {
        TempDir u;
        for (const char* f : {"VarnokQX3", "VarnokQX3.sh", "varnok-update", "varnok-runtime.txt", "wine/README.txt"})
            writeFile(u / f, "x");
        // remove_all, because wine is a folder with a file in it, which a plain remove would
        // refuse.
        std::filesystem::remove_all(u / marker);
        FakePlatform q;
        q.exe = u / "VarnokQX3";
        const Settings n = startUp({}, q);
        EXPECT_EQ(n.packageDir, "") << marker;
        // Without a package the paths fall back to the app bundle's layout. Only the ending is
        // compared, as that is the part the layout fixes.
        EXPECT_TRUE(n.updater.ends_with("/Contents/Resources/bin/varnok-update")) << marker << " " << n.updater;
    }
}

TEST(LauncherSettings, AFeedSettingMustBeAnHttpsBaseUrl) {
    const struct {
        const char* url;
        const char* problem;  // empty: taken
    } cases[] = {
        {"https://cdn.example.org/varnok/", ""},
        {"https://127.0.0.1:8443/", ""},
        {"http://cdn.example.org/varnok/", "not an https:// address"},
        {"https://", "not an https:// address"},
        {"", "not an https:// address"},
        {"https://cdn.example.org/varnok", "does not end with /"},
        {"https://cdn.example.org/a b/", "holds a blank or a control character"},
        {"https://cdn.example.org/a\nb/", "holds a blank or a control character"},
    };
    FakePlatform p;
    for (const auto& c : cases) {
        EXPECT_EQ(feedProblem(c.url), c.problem) << c.url;
        const Settings s = startUp({{"VARNOK_FEED", c.url}}, p);
        EXPECT_EQ(s.feedError, c.problem) << c.url;
        // *c.problem != 0 is true when the expected message is not empty. An address with a
        // problem must therefore give no feed arguments, and a good one must give some.
        EXPECT_EQ(s.feedArgs().empty(), *c.problem != 0) << c.url;
    }
    EXPECT_TRUE(startUp({}, p).feedArgs().empty());
}

}  // namespace
}  // namespace varnok::launcher
