// The self-update check against an updater played by a shell script: what the package check's
// answer leads to, the download's live progress and its failures, the manual install and the
// self-install through a real disk image.
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "child_checks.h"
#include "core/swap_plan.h"
#include "self_update_fixture.h"

namespace varnok::launcher {
namespace {

using testing::exists;
using testing::readFile;
using testing::ReadOnlyFolder;
using testing::SelfUpdateFixture;
using testing::writeExecutable;
using testing::writeFile;

// The package check's answer as xplat-check prints it.
std::string offer(bool update = true, bool required = false, std::optional<bool> systemOk = true) {
    // The defaults describe an optional update from 1.0.0 to 2.0.0. The alert texts expected
    // further down are these versions and the minimum 14.0 put into the fixture's catalogue, so
    // changing a value here changes those strings too.
    nlohmann::json j = {{"type", "xplat"},    {"available", true},   {"platform", "macos"},
                        {"current", "1.0.0"}, {"offered", "2.0.0"},  {"update", update},
                        {"required", required}, {"minSystem", "14.0"}};
    // With nullopt the key is left out altogether, so a case can tell a missing answer from a
    // false one.
    if (systemOk) j["systemOk"] = *systemOk;
    return j.dump();
}

// A shell line that prints the object as one line.
std::string say(const nlohmann::json& j) { return "printf '%s\\n' '" + j.dump() + "'\n"; }

// Plays the updater with a shell script that looks up what to do in files of the temporary folder
// t. The script is written once; checkSays and fetchDoes rewrite only those files, so a test can
// change an answer at any time before run. What the launcher asked for is read back from the args
// files, and what the player saw from the fake platform.
struct XplatFixture : SelfUpdateFixture {
    XplatFixture() {
        // Each text is short and differs from the others, so an alert's wording alone shows which
        // branch was taken. The placeholders show which value the launcher filled in: {old}
        // becomes 1.0.0, {new} 2.0.0 and {min} 14.0.
        texts.setCatalogue({{"xplat_required_manual", "unsupported {old}"},
                            {"xplat_system_too_old", "{new} needs {min}"},
                            {"xplat_update_available", "update {old} to {new}"},
                            {"xplat_update_available_mac", "download {new} for {old}"},
                            {"xplat_update_required", "{old} is over"},
                            {"err_game_running", "game running"},
                            {"xplat_failed", "failed:"},
                            {"xplat_downloading", "Downloading"},
                            {"xplat_downloaded", "Downloaded"},
                            {"xplat_mac_opened", "opened"},
                            {"xplat_installing", "Installing"},
                            {"xplat_done", "Done"},
                            {"btn_quit", "Quit"},
                            {"btn_later", "Later"},
                            {"btn_continue", "Continue"},
                            {"btn_update_restart", "Update"},
                            {"btn_download", "Download"}});
        // Each command writes its arguments, one a line, to args-<command>.
        writeExecutable(settings.updater,
                        "#!/bin/sh\nd='" + t.path() + "'\nprintf '%s\\n' \"$@\" > \"$d/args-$1\"\ncase \"$1\" in\n"
                        "  xplat-check) cat \"$d/check.out\"; exit \"$(cat \"$d/check.status\")\" ;;\n"
                        "  xplat-fetch) . \"$d/fetch.sh\" ;;\nesac\nexit 70\n");
        // Until a test says otherwise an optional update is on offer and the fetch succeeds
        // without reporting a file, which the launcher treats as a failed download.
        checkSays(offer());
        fetchDoes("exit 0\n");
    }
    // The output and the exit status sit in two files because the script prints the one and then
    // exits with the content of the other.
    void checkSays(const std::string& out, int status = 0) {
        writeFile(t / "check.out", out + "\n");
        writeFile(t / "check.status", std::to_string(status));
    }
    // The script sources this body instead of running it as a program, so an exit in it ends the
    // whole updater with that status. A body without an exit falls through to the script's last
    // line and ends with 70.
    void fetchDoes(const std::string& body) { writeFile(t / "fetch.sh", body); }
    // True: the launch goes on.
    bool run() {
        auto c = ctx();
        return xplatCheck(c, *ui) == SelfUpdateOutcome::goOn;
    }
    // The script writes the args file before it looks at the command, so the file proves that the
    // fetch was started even when it failed afterwards.
    bool fetched() const { return exists(t / "args-xplat-fetch"); }
    std::string args(const std::string& command) const { return readFile(t / ("args-" + command)); }
    // Has to match the folder the launcher passes with --out, because the tests put their images
    // here and a reported file outside it is refused.
    std::string downloadDir() const { return settings.dataDir + "/xplat/download"; }
    std::string fetchLog() const { return settings.logsDir + "/updater-xplat.log"; }
    // The fetch's result line for a file.
    std::string fileLine(const std::string& path, const std::string& sha, const std::string& version = "2.0.0") {
        nlohmann::json j = {{"type", "xplat-file"}, {"path", path}, {"sha256", sha}};
        // An empty version drops the key, which makes the launcher fall back to the version of the
        // offer.
        if (!version.empty()) j["version"] = version;
        return say(j);
    }
};

struct WantAlert {
    std::string text;
    std::vector<std::string> buttons;
    AlertStyle style;
};

void expectAlerts(const std::vector<Alert>& got, const std::vector<WantAlert>& want, const std::string& name) {
    // The sizes must agree before the loop indexes got. A failed ASSERT returns only from this
    // helper, so the calling test carries on with its next checks.
    ASSERT_EQ(got.size(), want.size()) << name;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].text, want[i].text) << name << " #" << i;
        EXPECT_EQ(got[i].buttons, want[i].buttons) << name << " #" << i;
        EXPECT_EQ(got[i].style, want[i].style) << name << " #" << i;
    }
}

constexpr AlertStyle kWarning = AlertStyle::warning;
constexpr AlertStyle kInfo = AlertStyle::informational;

// Every offer is put off here (an alert without a scripted answer takes its last button), so
// nothing is downloaded.
TEST(LauncherXplatCheck, TheAnswerOfThePackageCheckDecides) {
    const std::string nothing = R"({"type":"xplat","current":"1.0.0","update":false,"required":false})";
    // Cases name only the fields they need, and the designated initialisers have to follow the
    // order of this declaration. An empty alerts list means that no alert may appear, while an
    // empty logLine means that the log is not looked at.
    const struct {
        const char* name;
        std::string check;
        int status = 0;
        Environment env;
        bool readOnlyApp = false;
        bool goesOn;
        std::vector<WantAlert> alerts;
        std::string logLine;
    } cases[] = {
        {.name = "the check fails", .check = offer(), .status = 3, .goesOn = true,
         .logLine = "xplat-check exit 3 (ignored)"},
        {.name = "output that is no JSON", .check = "offline", .goesOn = true,
         .logLine = "xplat-check exit 0 (ignored)"},
        {.name = "JSON that is no object", .check = "[true]", .goesOn = true,
         .logLine = "xplat-check exit 0 (ignored)"},
        {.name = "nothing offered, logged trimmed", .check = "  " + nothing + " \r", .goesOn = true,
         .logLine = "xplat: " + nothing},
        {.name = "neither update nor required", .check = R"({"type":"xplat"})", .goesOn = true,
         .logLine = R"(xplat: {"type":"xplat"})"},
        {.name = "fields of another type take their defaults", .check = R"({"update":"yes","required":1})",
         .goesOn = true, .logLine = R"(xplat: {"update":"yes","required":1})"},
        {.name = "required with nothing to install", .check = offer(false, true), .goesOn = false,
         .alerts = {{"unsupported 1.0.0", {"Quit"}, kWarning}}, .logLine = "xplat: " + offer(false, true)},
        {.name = "system too old", .check = offer(true, false, false), .goesOn = true,
         .alerts = {{"2.0.0 needs 14.0", {"Later"}, kWarning}}},
        {.name = "system too old, required", .check = offer(true, true, false), .goesOn = false,
         .alerts = {{"2.0.0 needs 14.0", {"Quit"}, kWarning}}},
        {.name = "offer put off; systemOk missing counts as true", .check = offer(true, false, std::nullopt),
         .goesOn = true, .alerts = {{"update 1.0.0 to 2.0.0", {"Update", "Later"}, kInfo}}},
        {.name = "a required offer refused", .check = offer(true, true), .goesOn = false,
         .alerts = {{"1.0.0 is over\n\nupdate 1.0.0 to 2.0.0", {"Update", "Quit"}, kInfo}}},
        {.name = "the app's folder is read-only", .check = offer(), .readOnlyApp = true, .goesOn = true,
         .alerts = {{"download 2.0.0 for 1.0.0", {"Download", "Later"}, kInfo}}},
        {.name = "a required offer from a read-only folder", .check = offer(true, true), .readOnlyApp = true,
         .goesOn = false, .alerts = {{"1.0.0 is over\n\ndownload 2.0.0 for 1.0.0", {"Download", "Quit"}, kInfo}}},
        {.name = "VARNOK_NO_SELF_UPDATE=1", .check = offer(), .env = {{"VARNOK_NO_SELF_UPDATE", "1"}},
         .goesOn = true, .alerts = {{"download 2.0.0 for 1.0.0", {"Download", "Later"}, kInfo}}},
        {.name = "VARNOK_NO_SELF_UPDATE=0", .check = offer(), .env = {{"VARNOK_NO_SELF_UPDATE", "0"}},
         .goesOn = true, .alerts = {{"update 1.0.0 to 2.0.0", {"Update", "Later"}, kInfo}}},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, since alerts, log lines and args files pile up over a
        // fixture's life and would otherwise leak into the next case.
        XplatFixture f;
        f.checkSays(c.check, c.status);
        // insert keeps a value that is already there, so a case can add settings but not replace
        // one the fixture has set.
        f.settings.env.insert(c.env.begin(), c.env.end());
        // Declared after f and so destroyed before it: the guard is gone while the fixture's
        // folder still exists.
        std::optional<ReadOnlyFolder> readOnly;
        if (c.readOnlyApp) {
            readOnly.emplace(f.t / "Downloads");
            ASSERT_TRUE(readOnly->ok()) << c.name;
        }
        // For the refused required offer the buttons are Update and Quit. With no scripted answer
        // the last one, Quit, is taken and run gives false. The same offer without required ends
        // in Later, and run gives true.
        EXPECT_EQ(f.run(), c.goesOn) << c.name;
        expectAlerts(f.platform.alerts, c.alerts, c.name);
        if (!c.logLine.empty()) {
            EXPECT_TRUE(f.logHas(c.logLine)) << c.name << "\n" << f.logText();
        }
        // Holds for the offers too, because the last button is the one that declines. Neither the
        // fetch nor the progress window may start before the player agrees.
        EXPECT_FALSE(f.fetched()) << c.name;
        EXPECT_TRUE(f.platform.statuses.empty()) << c.name;
    }
}

TEST(LauncherXplatCheck, AnUpdaterThatCannotStartIsLoggedAndIgnored) {
    XplatFixture f;
    // Nothing is created at this path, so the start itself fails and there is no exit status to
    // report. The log shows -1 in its place, and the launch goes on as it does after a check that
    // exits with 3.
    f.settings.updater = f.t / "missing/varnok-update";
    EXPECT_TRUE(f.run());
    EXPECT_TRUE(f.platform.alerts.empty());
    EXPECT_TRUE(f.logHas("xplat-check exit -1 (ignored)")) << f.logText();
}

TEST(LauncherXplatCheck, CommandLinesTakeTheFeedFromTheEnvironmentAndTheFetchLogIsFresh) {
    for (const bool feed : {false, true}) {
        XplatFixture f;
        if (feed) f.settings.env["VARNOK_XPLAT_FEED"] = "https://feed.test/x/";
        // Old content that has to be gone afterwards: the comparison with the whole log at the end
        // fails if the launcher appends instead of starting afresh.
        writeFile(f.fetchLog(), "an earlier download\n");
        f.fetchDoes("echo 'from the fetch' >&2\nexit 1\n");
        // Answer 0 is the first button, Update, which starts the fetch. The failure alert that
        // follows has no scripted answer and takes its last button, so the launch goes on.
        f.platform.answers = {0};
        EXPECT_TRUE(f.run());
        const std::string extra = feed ? "--feed\nhttps://feed.test/x/\n" : "";
        const std::string common = "--state\n" + f.settings.dataDir + "\n--platform\nmacos\n--lang\nen\n--json\n";
        // The args file has one argument a line, so comparing the whole text checks order and
        // count as well as values. The fetch has --out between the common part and the feed, and
        // without the setting there is no --feed at all.
        EXPECT_EQ(f.args("xplat-check"), "xplat-check\n" + common + extra);
        EXPECT_EQ(f.args("xplat-fetch"), "xplat-fetch\n" + common + "--out\n" + f.downloadDir() + "\n" + extra);
        EXPECT_EQ(readFile(f.fetchLog()), "from the fetch\n");
    }
}

// A link at the fetch log's place, to a file outside or to none: the download writes a fresh file
// of its own there and leaves the link's target as it was.
TEST(LauncherXplatCheck, AFetchLogThatIsALinkIsReplacedNotFollowed) {
    // The link without a target needs its own round, because opening such a link for writing can
    // create the file it points to. A launcher that followed it would leave an outside.txt that
    // was not there before.
    for (const bool targetExists : {true, false}) {
        XplatFixture f;
        const testing::LinkedLog link(f.fetchLog(), f.t / "outside.txt", targetExists);
        f.fetchDoes("echo 'from the fetch' >&2\nexit 1\n");
        f.platform.answers = {0};
        EXPECT_TRUE(f.run());
        link.expectReplaced("from the fetch\n", targetExists ? "to a file" : "to none");
    }
}

// The fetch leaves a program running that keeps its output open: the file line it wrote before
// it ended still counts, and the download goes on to the manual install.
TEST(LauncherXplatCheck, AProgramTheFetchLeftRunningDoesNotHoldTheDownload) {
    XplatFixture f;
    // The first setting selects the manual install and the second keeps the image from really
    // being opened, so the run ends at the "opened" alert without mounting anything.
    f.settings.env["VARNOK_NO_SELF_UPDATE"] = "1";
    f.settings.env["VARNOK_TEST_NO_OPEN"] = "1";
    const std::string image = f.downloadDir() + "/VarnokQX3-2.0.0.dmg";
    const std::string pidFile = f.t / "grandchild";
    f.fetchDoes(testing::leaveRunning(pidFile) + "mkdir -p '" + f.downloadDir() + "' && : > '" + image + "'\n" +
                f.fileLine(image, "x") + "exit 0\n");
    f.platform.answers = {0};
    // Runs on a second thread so that this one can watch whether it comes back while the left
    // program is still alive. The lambda borrows f; result is declared later, so its destructor
    // waits for the thread before f goes.
    auto result = std::async(std::launch::async, [&] { return f.run(); });
    const testing::LeftRunning left = testing::waitPastTheProgram(result, pidFile);
    EXPECT_TRUE(left.backOnItsOwn) << "the download waited for the program";
    EXPECT_TRUE(left.stillRan);
    EXPECT_FALSE(result.get());
    expectAlerts(f.platform.alerts,
                 {{"download 2.0.0 for 1.0.0", {"Download", "Later"}, kInfo}, {"opened", {"Quit"}, kInfo}}, "opened");
    EXPECT_TRUE(f.logHas("xplat-fetch exit 0 file=" + image)) << f.logText();
    // The launcher stops reading although the pipe has not been closed, and it records that in its
    // own log.
    EXPECT_NE(f.logText().find(" xplat-fetch output: still open "), std::string::npos) << f.logText();
}

TEST(LauncherXplatCheck, ProgressLinesDriveTheWindowAndOtherLinesAreSkipped) {
    XplatFixture f;
    // Four of these lines are progress objects ending in a line feed, and each gives one status.
    // Values that are missing or not numbers count as 0. The rest would show 60, 70, 80 or 90 if a
    // line with no type, a type of 7, another type or an unfinished line were taken.
    f.fetchDoes(say({{"type", "progress"}, {"stage", "xplat-download"}, {"done", 1499999}, {"total", 10600000},
                     {"pct", 14}, {"label", "ignored"}}) +
                say({{"type", "progress"}, {"done", 5}}) +  // no total, no pct
                say({{"type", "progress"}, {"done", 1}, {"total", 0}, {"pct", 1}}) +
                say({{"type", "progress"}, {"done", "1"}, {"total", "9000000"}, {"pct", "50"}}) +  // not numbers
                "echo 'not json'\n" + say({{"stage", "download"}, {"pct", 60}}) +
                say({{"type", 7}, {"pct", 70}}) + say({{"type", "status"}, {"pct", 80}}) +
                "printf '%s' '{\"type\":\"progress\",\"pct\":90}'\nexit 1\n");  // no line feed: dropped
    f.platform.answers = {0};
    EXPECT_TRUE(f.run());
    // The first entry is the window as it opens, before any line arrives. Megabytes are rounded to
    // the nearest whole: 1499999 of 10600000 bytes is 1.499999 of 10.6, shown as "1 / 11 MB". A
    // missing or zero total leaves the detail empty, while pct 1 still moves the bar.
    const std::vector<std::pair<double, std::string>> want{{0, ""}, {14, "1 / 11 MB"}, {0, ""}, {1, ""}, {0, ""}};
    ASSERT_EQ(f.platform.statuses.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(f.platform.statuses[i].text, "Downloading 2.0.0") << i;
        EXPECT_EQ(f.platform.statuses[i].value, want[i].first) << i;
        EXPECT_EQ(f.platform.statuses[i].detail, want[i].second) << i;
    }
}

TEST(LauncherXplatCheck, ProgressIsShownWhileTheDownloadStillRuns) {
    XplatFixture f;
    // The fetch reports progress, then waits for the test to have seen it. Waiting is bounded
    // only so that a launcher that holds the lines back cannot hang the test.
    const std::string go = f.t / "go";
    // The script polls for the go file up to 600 times with 0.05 seconds between, about 30
    // seconds, and then notes whether it saw the file or gave up. The exit 1 afterwards ends the
    // download without an install.
    f.fetchDoes(say({{"type", "progress"}, {"done", 1000000}, {"total", 2000000}, {"pct", 50}}) +
                "i=0\nwhile [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                "if [ -e '" + go + "' ]; then echo seen > '" + (f.t / "answer") + "'; else echo late > '" +
                (f.t / "answer") + "'; fi\nexit 1\n");
    f.platform.answers = {0};
    auto result = std::async(std::launch::async, [&] { return f.run(); });
    auto progressShown = [&] {
        // The launcher's thread adds to statuses while this one reads, so the list is only walked
        // under the platform's mutex.
        std::lock_guard<std::mutex> l(f.platform.mu);
        for (const auto& s : f.platform.statuses)
            if (s.value == 50) return true;
        return false;
    };
    // wait_for is both the 10 ms pause between looks and the way out: if the run ends without
    // having shown 50, the loop stops too instead of turning forever.
    while (!progressShown() && result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    // Releases the script. If the launcher held the line back until the fetch ended, the script
    // has already written "late" by now and creating the file changes nothing.
    writeFile(go, "");
    EXPECT_TRUE(result.get());
    EXPECT_EQ(readFile(f.t / "answer"), "seen\n");
}

TEST(LauncherXplatCheck, AFailedDownloadSaysWhyAndNamesTheFetchLog) {
    const std::string sha(64, 'a');
    const std::string errorLine = say({{"type", "error"}, {"kind", "network"}, {"msg", "x"}, {"user", "No network"}});
    // The file the fetch reports, in the download folder dl; empty: none.
    const struct {
        const char* name;
        // A function instead of a string, because both folders are known only once the case's
        // fixture exists.
        std::function<std::string(const std::string& dl, const std::string& t)> file;
        std::string before;  // lines before the file line
        int status;
        std::string reason;
    } cases[] = {
        {"a failing fetch gives its reason", [](auto& dl, auto&) { return dl + "/VarnokQX3-2.0.0.dmg"; }, errorLine,
         4, "No network"},
        {"an error line without a user text", [](auto&, auto&) { return std::string(); },
         say({{"type", "error"}, {"kind", "network"}, {"msg", "x"}}), 4, ""},
        {"no file reported", [](auto&, auto&) { return std::string(); }, "", 0, ""},
        {"a file outside the download folder", [](auto&, auto& t) { return t + "/elsewhere.dmg"; }, "", 0, ""},
        {"a sibling folder sharing the name's start", [](auto& dl, auto&) { return dl + "s/p.dmg"; }, "", 0, ""},
        {"a way out of the download folder", [](auto& dl, auto&) { return dl + "/../p.dmg"; }, "", 0, ""},
        {"no disk image", [](auto& dl, auto&) { return dl + "/p.zip"; }, "", 0, ""},
    };
    for (const bool required : {false, true}) {
        for (const auto& c : cases) {
            // Every case runs as an optional and as a required update. The reason shown stays the
            // same; only the last button and the outcome differ.
            XplatFixture f;
            f.checkSays(offer(true, required));
            // The sibling case yields .../xplat/downloads/p.dmg, which begins with the text of
            // .../xplat/download and would pass a plain prefix comparison. The "/../" case begins
            // with the folder and a slash, yet it resolves to .../xplat/p.dmg.
            const std::string file = c.file(f.downloadDir(), f.t.path());
            f.fetchDoes(c.before + (file.empty() ? "" : f.fileLine(file, sha)) + "exit " + std::to_string(c.status) +
                        "\n");
            f.platform.answers = {0};
            EXPECT_EQ(f.run(), !required) << c.name;
            // Has to stop the test here, as the next lines index the second alert. The first is
            // the offer, the second the failure.
            ASSERT_EQ(f.platform.alerts.size(), 2u) << c.name;
            // Without a user text the reason is empty, and the alert reads "failed: " followed
            // directly by the log's path on the next line.
            EXPECT_EQ(f.platform.alerts[1].text, "failed: " + c.reason + "\n" + f.fetchLog()) << c.name;
            EXPECT_EQ(f.platform.alerts[1].buttons, std::vector<std::string>{required ? "Quit" : "Later"}) << c.name;
            EXPECT_EQ(f.platform.alerts[1].style, kWarning) << c.name;
            // The reported path is logged even when it is refused. With no file reported the line
            // ends right after "file=".
            EXPECT_TRUE(f.logHas("xplat-fetch exit " + std::to_string(c.status) + " file=" + file))
                << c.name << "\n" << f.logText();
            for (const auto& st : f.platform.statuses) EXPECT_NE(st.text, "Downloaded") << c.name;
            EXPECT_FALSE(exists(f.mountPoint())) << c.name;
        }
    }
}

TEST(LauncherXplatCheck, AManualInstallOpensTheImageAndQuits) {
    for (const bool testNoOpen : {false, true}) {
        XplatFixture f;
        // The app's folder is writable in this test, so this setting alone turns the offer from
        // Update into Download.
        f.settings.env["VARNOK_NO_SELF_UPDATE"] = "1";
        if (testNoOpen) f.settings.env["VARNOK_TEST_NO_OPEN"] = "1";
        const std::string image = f.downloadDir() + "/VarnokQX3-2.0.0.dmg";
        f.fetchDoes("mkdir -p '" + f.downloadDir() + "' && : > '" + image + "'\n" + f.fileLine(image, "x") +
                    "exit 0\n");
        f.platform.answers = {0};
        EXPECT_FALSE(f.run()) << "not required, and still the launcher quits";
        expectAlerts(f.platform.alerts,
                     {{"download 2.0.0 for 1.0.0", {"Download", "Later"}, kInfo}, {"opened", {"Quit"}, kInfo}},
                     testNoOpen ? "test hook" : "opened");
        ASSERT_FALSE(f.platform.statuses.empty());
        EXPECT_EQ(f.platform.statuses.back().text, "Downloaded");
        EXPECT_EQ(f.platform.statuses.back().value, 100);
        // Exactly one of the two traces may exist: the platform's open event in normal use, or the
        // "would open" log line under the test setting.
        const auto events = f.platform.eventsNow();
        const bool opened = std::find(events.begin(), events.end(), "open document " + image) != events.end();
        EXPECT_EQ(opened, !testNoOpen);
        EXPECT_EQ(f.logHas("test: would open " + image), testNoOpen) << f.logText();
        EXPECT_FALSE(exists(f.mountPoint())) << "nothing is installed";
    }
}

TEST(LauncherXplatCheck, AProgramRunningFromInsideTheAppPostponesTheSelfInstall) {
    for (const bool required : {false, true}) {
        XplatFixture f;
        f.checkSays(offer(true, required));
        // Two processes run from inside the bundle: a foreign one, which must block the update,
        // and the launcher's own pid, which must not. Matching goes by the executable's path, so
        // the wine loader counts although its name differs from the game's.
        f.platform.processes[4242] = {f.settings.appBundle + "/Contents/Resources/wine/bin/wine64-preloader"};
        f.platform.processes[int(::getpid())] = {f.settings.appBundle + "/Contents/MacOS/VarnokQX3"};
        f.platform.answers = {0};
        EXPECT_EQ(f.run(), !required);
        ASSERT_EQ(f.platform.alerts.size(), 2u);
        EXPECT_EQ(f.platform.alerts[1].text, "game running");
        EXPECT_EQ(f.platform.alerts[1].buttons, std::vector<std::string>{required ? "Quit" : "Continue"});
        EXPECT_EQ(f.platform.alerts[1].style, kWarning);
        EXPECT_TRUE(f.logHas("self-update postponed: VarnokQX3 is running from " + f.settings.appBundle));
        // The running program is noticed before the download, so the player does not wait for a
        // package that cannot be installed yet.
        EXPECT_FALSE(f.fetched());
    }
    // The launcher itself does not count.
    XplatFixture f;
    f.platform.processes[int(::getpid())] = {f.settings.appBundle + "/Contents/MacOS/VarnokQX3"};
    f.platform.answers = {0};
    // The result is left unread: the default fetch reports no file, so this download fails anyway.
    // Only the fact that it started matters.
    f.run();
    EXPECT_TRUE(f.fetched());
}

TEST(LauncherXplatCheck, TheSelfInstallHandsTheImageOverAndQuits) {
    XplatFixture f;
    const std::string image = f.downloadDir() + "/VarnokQX3-2.0.0.dmg";
    f.makeAppImage(image, "2.0.0");
    // Taken after the image is complete, since the self-install compares the file with the hash in
    // the file line.
    const auto sha = sha256File(image);
    ASSERT_TRUE(sha);
    // Without a version in the file line the offered one is expected.
    f.fetchDoes(say({{"type", "progress"}, {"done", 10}, {"total", 10}, {"pct", 100}}) + f.fileLine(image, *sha, "") +
                "exit 0\n");
    f.platform.answers = {0};
    EXPECT_FALSE(f.run());
    ASSERT_EQ(f.platform.alerts.size(), 1u) << f.platform.alerts.back().text;
    // Guards the indexing from the end below. Counting backwards keeps the checks free of how many
    // progress statuses came first.
    ASSERT_GE(f.platform.statuses.size(), 3u);
    const auto n = f.platform.statuses.size();
    EXPECT_EQ(f.platform.statuses[n - 3].text, "Downloaded");
    EXPECT_EQ(f.platform.statuses[n - 2].text, "Installing");
    EXPECT_FALSE(f.platform.statuses[n - 2].value) << "the bar spins";
    EXPECT_EQ(f.platform.statuses[n - 1].text, "Done");
    EXPECT_EQ(f.platform.statuses[n - 1].value, 100);
    // The plan file is the handover: it names the staged 2.0.0 bundle and the installed one it is
    // to replace. Its target version comes from the offer here, because the file line carries
    // none.
    const auto plan = readPlan(f.settings.swapPlanURL);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->op, "update");
    EXPECT_EQ(plan->from, "1.0.0");
    EXPECT_EQ(plan->to, "2.0.0");
    EXPECT_EQ(plan->target, f.settings.appBundle);
    EXPECT_EQ(testing::bundleVersion(plan->staged), "2.0.0");
    EXPECT_EQ(testing::bundleVersion(f.settings.appBundle), "1.0.0") << "the helper swaps, not the launcher";
    EXPECT_FALSE(exists(f.mountPoint()));
}

TEST(LauncherXplatCheck, AFailedSelfInstallNamesTheLauncherLog) {
    for (const bool required : {false, true}) {
        XplatFixture f;
        f.checkSays(offer(true, required));
        const std::string image = f.downloadDir() + "/VarnokQX3-2.0.0.dmg";
        f.makeAppImage(image, "2.0.0");
        // The image is a working one and only the reported hash differs from it, so the failure
        // comes from the comparison and not from a broken image.
        f.fetchDoes(f.fileLine(image, std::string(64, '0')) + "exit 0\n");
        f.platform.answers = {0};
        EXPECT_EQ(f.run(), !required);
        ASSERT_EQ(f.platform.alerts.size(), 2u);
        // The download itself succeeded, so the alert points to the launcher's own log, where the
        // self-install writes, and not to the fetch log.
        EXPECT_EQ(f.platform.alerts[1].text,
                  "failed: package hash does not match the signed channel\n" + f.log->path());
        EXPECT_EQ(f.platform.alerts[1].buttons, std::vector<std::string>{required ? "Quit" : "Later"});
        EXPECT_TRUE(f.logHas("self-update failed before the exchange: package hash does not match the signed channel"));
        // A plan left behind would still ask for an exchange, so a failure before it must leave
        // none.
        EXPECT_FALSE(readPlan(f.settings.swapPlanURL));
    }
}

}  // namespace
}  // namespace varnok::launcher
