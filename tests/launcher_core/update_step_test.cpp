// The client update step: how each output line of the updater shows, the error dialog's message
// and answers, output the step cannot hold or that stays open, and a log that is a link.
#include "core/update_step.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>

#include "child_checks.h"
#include "fake_platform.h"
#include "support/tempdir.h"
#include "texts/texts.h"

namespace varnok::launcher {
namespace {

using testing::FakePlatform;
using varnok::testing::readFile;
using varnok::testing::TempDir;
using varnok::testing::writeFile;

// The updater's English catalogue, as `varnok-update texts en` hands it to the launcher.
std::map<std::string, std::string> englishCatalogue() {
    // Taken straight from the catalogue function, without starting the updater; keys and texts are
    // copied into strings the map owns.
    std::map<std::string, std::string> out;
    for (const auto& e : textCatalogue()) out[std::string(e.key)] = std::string(e.text[kEnglish]);
    return out;
}

// A progress line gives a status, an error line only an error, and everything else neither. The
// size detail needs the download stage, numeric sizes and a total above 0. Sizes are in millions
// of bytes rounded to the nearest: 1500000 of 2499999 shows as "2 / 2 MB".
TEST(UpdaterLines, WhatEachLineShows) {
    const struct {
        const char* name;
        const char* line;
        // No value means that the line leaves the display as it is, unlike a progress line without
        // a label, which empties the text.
        std::optional<StatusView> status;
        bool error;
    } cases[] = {
        {"download with sizes",
         R"({"type":"progress","stage":"download","done":12000000,"total":52000000,"pct":53,"label":"Downloading pack/root.pck"})",
         StatusView{"Downloading pack/root.pck", 53, "12 / 52 MB"}, false},
        {"rounded megabytes", R"({"type":"progress","stage":"download","done":1500000,"total":2499999,"pct":60,"label":"x"})",
         StatusView{"x", 60, "2 / 2 MB"}, false},
        {"another stage has no detail",
         R"({"type":"progress","stage":"verify","done":5,"total":9,"pct":40,"label":"Checking client files"})",
         StatusView{"Checking client files", 40, ""}, false},
        {"total 0 has no detail", R"({"type":"progress","stage":"download","done":0,"total":0,"pct":1,"label":"a"})",
         StatusView{"a", 1, ""}, false},
        {"sizes as text have no detail",
         R"({"type":"progress","stage":"download","done":"1","total":"2","pct":1,"label":"a"})", StatusView{"a", 1, ""},
         false},
        {"no label empties the line", R"({"type":"progress","pct":70})", StatusView{"", 70, ""}, false},
        {"pct not a number", R"({"type":"progress","pct":"5","label":"b"})", StatusView{"b", 0, ""}, false},
        {"error line", R"({"type":"error","kind":"network","user":"No connection"})", std::nullopt, true},
        {"ready is ignored", R"({"type":"ready","serial":3})", std::nullopt, false},
        {"not JSON", "Downloading", std::nullopt, false},
        {"an array", R"([{"type":"progress"}])", std::nullopt, false},
        {"empty object", "{}", std::nullopt, false},
        {"type not a text", R"({"type":1,"pct":3})", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const LineEffect e = readUpdaterLine(c.line);
        EXPECT_EQ(e.status, c.status) << c.name;
        EXPECT_EQ(e.error.has_value(), c.error) << c.name;
    }
}

// Without a user text the kind's own text is shown; whenever the updater gave no text of its own,
// or the text points to the log, the log's path follows.
TEST(UpdaterLines, ErrorDialogMessage) {
    Texts texts("en");
    // The texts for single kinds, such as err_disk, come from this catalogue; without it each kind
    // would end at the general text, as the last check here shows.
    texts.setCatalogue(englishCatalogue());
    const std::string log = "/d/logs/updater.log";
    const std::string other = texts.T("err_other");
    const struct {
        const char* name;
        // The error line as parsed; nullptr makes a JSON null, which stands for a run that printed
        // no error line.
        nlohmann::json record;
        std::string want;
    } cases[] = {
        {"kind other names the log", {{"kind", "other"}, {"user", "Broken"}}, "Broken\n" + log},
        {"another kind shows the text only", {{"kind", "close_clients"}, {"user", "Close the game"}}, "Close the game"},
        {"network without a user text", {{"kind", "network"}}, texts.T("err_network") + "\n" + log},
        {"disk without a user text", {{"kind", "disk"}, {"msg", "kein Platz"}}, texts.T("err_disk") + "\n" + log},
        {"an empty user text", {{"kind", "busy"}, {"user", ""}}, texts.T("err_busy") + "\n" + log},
        {"modules names the file from msg", {{"kind", "modules"}, {"msg", "foo.asi"}},
         "Unapproved extra file in the client folder: foo.asi. Move it outside this folder before starting. "
         "Nothing was deleted.\n" + log},
        {"modules without a file name", {{"kind", "modules"}}, other + "\n" + log},
        {"a kind the launcher does not know", {{"kind", "../btn_quit"}}, other + "\n" + log},
        {"kind not a text", {{"kind", 7}}, other + "\n" + log},
        {"no error line at all", nullptr, other + "\n" + log},
        {"user not a text", {{"kind", "other"}, {"user", 3}}, other + "\n" + log},
    };
    // The msg field is shown only for kind modules, where it fills in the file name: "foo.asi"
    // appears in the text, while "kein Platz" for disk does not. An unknown kind such as
    // "../btn_quit" falls back to the general text and is not looked up as a key.
    for (const auto& c : cases) EXPECT_EQ(errorMessage(c.record, texts, log), c.want) << c.name;

    // Without the catalogue there is no kind text to show, only the built-in unexpected-error text.
    const Texts none("en");
    EXPECT_EQ(errorMessage({{"kind", "disk"}}, none, log), none.T("err_other") + "\n" + log);
}

// A stand-in updater that records its arguments and prints the given output.
struct StepFixture {
    // Declared first because the other paths are built from it, and so destroyed last, after the
    // log and the UI.
    TempDir t;
    FakePlatform platform;
    Settings settings;
    // Optional because the UI is built from settings that the constructor body fills in first; the
    // log waits for logsDir in the same way.
    std::optional<UI> ui;
    Texts texts{"en"};
    std::optional<Log> log;

    StepFixture() {
        settings.dataDir = t / "data";
        // Only named, not created: one test checks that the step itself makes this folder.
        settings.clientDir = settings.dataDir + "/prefix/drive_c/VarnokQX3";
        settings.logsDir = settings.dataDir + "/logs";
        settings.lang = "en";
        settings.updater = t / "varnok-update";
        ui.emplace(platform, platform, settings);
        log.emplace(settings.logsDir);
    }
    void updaterPrints(const std::string& body) {
        // The first command saves the arguments, joined by blanks, to the file "args"; the body
        // follows on its own line, so its exit code becomes the updater's.
        writeFile(settings.updater, "#!/bin/sh\necho \"$@\" > " + (t / "args") + "\n" + body + "\n");
        ::chmod(settings.updater.c_str(), 0755);
    }
    // Returns once the step is over, dialog included, so the script and the dialog's answers have
    // to be in place before the call.
    UpdateOutcome run() { return update(settings, texts, *ui, *log); }
};

TEST(UpdateStep, ProgressThenReady) {
    StepFixture f;
    // The last progress line is written with printf and has no line feed at its end; it must not
    // turn into a fourth status.
    f.updaterPrints(
        R"(echo '{"type":"progress","stage":"download","done":12000000,"total":52000000,"pct":53,"label":"Downloading a"}'
echo 'warning on stderr' >&2
echo '{"type":"ready","serial":2}'
printf '{"type":"progress","pct":99,"label":"never shown"}')");
    EXPECT_EQ(f.run(), UpdateOutcome::ready);
    EXPECT_EQ(readFile(f.t / "args"), "prepare --root " + f.settings.clientDir + " --json --lang en\n");
    // One status from the step at the start, one from the progress line, one at the end; the ready
    // line adds none of its own. The test stops here on a wrong count because the indexes below
    // rely on it.
    ASSERT_EQ(f.platform.statuses.size(), 3u);
    EXPECT_EQ(f.platform.statuses[0].text, f.texts.T("stage_manifest"));
    EXPECT_EQ(f.platform.statuses[0].value, 0);
    EXPECT_EQ(f.platform.statuses[1].text, "Downloading a");
    EXPECT_EQ(f.platform.statuses[1].value, 53);
    EXPECT_EQ(f.platform.statuses[1].detail, "12 / 52 MB");
    EXPECT_EQ(f.platform.statuses[2].text, "stage_ready");  // no catalogue loaded here
    EXPECT_EQ(f.platform.statuses[2].value, 100);
    EXPECT_TRUE(f.platform.alerts.empty());
    // Error output goes to updater.log alone, while the exit status is noted in the launcher's own
    // log.
    EXPECT_EQ(readFile(f.settings.logsDir + "/updater.log"), "warning on stderr\n");
    EXPECT_NE(readFile(f.log->path()).find(" updater exit 0\n"), std::string::npos);
    struct stat st;
    // The fixture never made this folder, so the step must have.
    EXPECT_EQ(::stat(f.settings.clientDir.c_str(), &st), 0);
}

TEST(UpdateStep, FailuresAskAndTheAnswerDecides) {
    // With two error lines the last one counts: the dialog shows "Close the game", not "first".
    const std::string twoErrors =
        R"(echo '{"type":"error","kind":"network","user":"first"}'
echo '{"type":"error","kind":"close_clients","user":"Close the game"}'
exit 10)";
    const struct {
        const char* name;
        std::string body;
        // Index of the pressed button: 0 is "Try again", 1 "Open log", 2 "Quit". Only 0 leads to
        // another run; 5 matches no button and ends like Quit.
        int answer;
        UpdateOutcome want;
        bool logsOpened;
        std::string message;  // %L: the updater.log path
    } cases[] = {
        {"retry", twoErrors, 0, UpdateOutcome::again, false, "Close the game"},
        {"open logs stops", twoErrors, 1, UpdateOutcome::stop, true, "Close the game"},
        {"quit", twoErrors, 2, UpdateOutcome::stop, false, "Close the game"},
        {"answer beyond the buttons quits", twoErrors, 5, UpdateOutcome::stop, false, "Close the game"},
        {"kind other names the log", R"(echo '{"type":"error","kind":"other","user":"Boom"}'; exit 2)", 2,
         UpdateOutcome::stop, false, "Boom\n%L"},
        {"no error line", "exit 2", 2, UpdateOutcome::stop, false, "Unexpected error. Details are in the log:\n%L"},
    };
    for (const auto& c : cases) {
        StepFixture f;
        f.updaterPrints(c.body);
        f.platform.answers = {c.answer};
        EXPECT_EQ(f.run(), c.want) << c.name;
        ASSERT_EQ(f.platform.alerts.size(), 1u) << c.name;
        const Alert& a = f.platform.alerts[0];
        std::string want = c.message;
        // The log's path lies in this case's temporary folder, which did not exist yet when the
        // table was written, so it is filled in here.
        if (auto p = want.find("%L"); p != std::string::npos) want.replace(p, 2, f.settings.logsDir + "/updater.log");
        EXPECT_EQ(a.text, want) << c.name;
        EXPECT_EQ(a.headline, "VarnokQX3");
        EXPECT_EQ(a.buttons, (std::vector<std::string>{"Try again", "Open log", "Quit"})) << c.name;
        EXPECT_EQ(a.style, AlertStyle::warning);
        EXPECT_EQ(f.platform.opened.size(), c.logsOpened ? 1u : 0u) << c.name;
        if (c.logsOpened) {
            // The folder is opened, not the log file in it.
            EXPECT_EQ(f.platform.opened[0], f.settings.logsDir);
        }
    }
}

TEST(UpdateStep, AnUpdaterThatCannotStart) {
    StepFixture f;  // no updater written
    f.platform.answers = {2};
    EXPECT_EQ(f.run(), UpdateOutcome::stop);
    ASSERT_EQ(f.platform.alerts.size(), 1u);
    const std::string& text = f.platform.alerts[0].text;
    // Only the frame of the message is compared: the general text and the updater's path at the
    // start, the log's path at the end. The reason in between is left open.
    EXPECT_TRUE(text.starts_with(f.texts.T("err_other") + " " + f.settings.updater + ": ")) << text;
    EXPECT_TRUE(text.ends_with("\n" + f.settings.logsDir + "/updater.log")) << text;
    // A program that never started has no exit code of its own; it is logged as -1.
    EXPECT_NE(readFile(f.log->path()).find(" updater exit -1\n"), std::string::npos);
}

TEST(UpdateStep, AnErrorWithoutAUserTextShowsTheKindsTextAndNamesTheLog) {
    for (const std::string kind : {"disk", "network"}) {
        StepFixture f;
        f.texts.setCatalogue(englishCatalogue());
        // The record has a msg but no user text, so the dialog must show the kind's text and leave
        // out the "x".
        f.updaterPrints("echo '{\"type\":\"error\",\"kind\":\"" + kind + "\",\"msg\":\"x\"}'; exit 3");
        f.platform.answers = {2};
        EXPECT_EQ(f.run(), UpdateOutcome::stop) << kind;
        ASSERT_EQ(f.platform.alerts.size(), 1u) << kind;
        EXPECT_EQ(f.platform.alerts[0].text, f.texts.T("err_" + kind) + "\n" + f.settings.logsDir + "/updater.log");
        // A missing key comes back as itself, so the comparison above would also hold with an
        // empty catalogue; this line rules that out.
        EXPECT_NE(f.texts.T("err_" + kind), "err_" + kind) << "the real catalogue is loaded";
    }
}

// The updater leaves a program running that keeps its output open: the step goes on with the
// updater's own status once it has ended, and says so in the log.
TEST(UpdateStep, AProgramTheUpdaterLeftRunningDoesNotHoldTheStep) {
    StepFixture f;
    const std::string pidFile = f.t / "grandchild";
    // The lingering program is started before the error line is printed, so it already holds the
    // output open when the updater exits with 3.
    f.updaterPrints(testing::leaveRunning(pidFile) +
                    "echo '{\"type\":\"error\",\"kind\":\"network\",\"user\":\"No network\"}'\nexit 3");
    f.platform.answers = {2};
    // Runs on a thread of its own so that the test can watch whether the step returns while the
    // program is still alive.
    auto result = std::async(std::launch::async, [&] { return f.run(); });
    const testing::LeftRunning left = testing::waitPastTheProgram(result, pidFile);
    EXPECT_TRUE(left.backOnItsOwn) << "the step waited for the program";
    EXPECT_TRUE(left.stillRan);
    // get() also waits for the thread to finish, so the platform's alerts and the log may be read
    // only after it.
    EXPECT_EQ(result.get(), UpdateOutcome::stop);
    ASSERT_EQ(f.platform.alerts.size(), 1u);
    EXPECT_EQ(f.platform.alerts[0].text, "No network");
    const std::string log = readFile(f.log->path());
    EXPECT_NE(log.find(" updater exit 3\n"), std::string::npos) << log;
    // The exit status alone would not tell that reading was cut short, so the log must carry this
    // second line as well.
    EXPECT_NE(log.find(" updater output: still open "), std::string::npos) << log;
}

TEST(UpdateStep, AnOverlongLineIsDroppedAndLogged) {
    StepFixture f;
    // One line of 2100000 bytes, about twice the bound of 1048576; the bare echo ends it, so that
    // the progress line after it stands alone.
    f.updaterPrints("head -c 2100000 /dev/zero | tr '\\0' x\necho\n"
                    "echo '{\"type\":\"progress\",\"pct\":40,\"label\":\"after\"}'\nexit 0");
    EXPECT_EQ(f.run(), UpdateOutcome::ready);
    // Start, "after" and ready: the dropped line leaves no status and does not swallow the one
    // behind it.
    ASSERT_EQ(f.platform.statuses.size(), 3u);
    EXPECT_EQ(f.platform.statuses[1].text, "after");
    EXPECT_NE(readFile(f.log->path()).find(" updater output: a line over 1048576 bytes dropped\n"),
              std::string::npos)
        << readFile(f.log->path());
}

// A link at the log's place, to a file outside or to none: the run writes a fresh file of its own
// there and leaves the link's target as it was.
TEST(UpdateStep, AnUpdaterLogThatIsALinkIsReplacedNotFollowed) {
    for (const bool targetExists : {true, false}) {
        StepFixture f;
        // The link has to be in place before the run, as it is the step that must replace it.
        // Without a target, following the link would create outside.txt.
        const testing::LinkedLog link(f.settings.logsDir + "/updater.log", f.t / "outside.txt", targetExists);
        f.updaterPrints("echo 'from the updater' >&2\nexit 0");
        EXPECT_EQ(f.run(), UpdateOutcome::ready);
        // The fresh file holds this run's error output and nothing else.
        link.expectReplaced("from the updater\n", targetExists ? "to a file" : "to none");
    }
}

}  // namespace
}  // namespace varnok::launcher
