/*
 * Checks what a Reporter writes to its output and error descriptors in json, zenity, plain and
 * resultLines mode, and the exit status that report returns. The Reporter tests nearly all go
 * through Harness, whose two Sinks take the place of stdout and stderr and whose now field is the
 * clock the Reporter reads. Throttling is driven by adding nanoseconds to now between calls, so no
 * test has to sleep. Where the expected text comes from textFor, rewording a catalogue entry does
 * not break the test.
 */
#include "report/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "texts/texts.h"

namespace varnok {
namespace {

// A file-backed descriptor whose content the test reads back.
class Sink {
public:
    Sink() : f_(std::tmpfile()) {}
    // fclose also closes the descriptor behind fd(), so a Reporter must not write after its Sink
    // is gone.
    ~Sink() { std::fclose(f_); }
    int fd() const { return fileno(f_); }
    // Reads from offset 0 on every call, using pread so that the descriptor's own file position
    // stays where the writer left it. Calling it between two writes therefore neither loses nor
    // overwrites anything. End of file and a read error both end the loop.
    std::string text() const {
        std::string s;
        char buf[4096];
        off_t off = 0;
        ssize_t n;
        while ((n = pread(fd(), buf, sizeof buf, off)) > 0) s.append(buf, static_cast<size_t>(n)), off += n;
        return s;
    }

private:
    FILE* f_;
};

// The Reporter from make holds the two raw descriptors and a lambda capturing this, so the Harness
// must outlive it and stay in place.
struct Harness {
    Sink out, err;
    // Nanoseconds, starting at 1000 s. It moves only when a test adds to it.
    int64_t now = 1'000'000'000'000;
    Reporter make(OutputMode mode, const std::string& lang = "en", const std::string& cmd = "update") {
        return Reporter(mode, lang, cmd, out.fd(), err.fd(), [this] { return now; });
    }
};

// The cases fix where each stage's band lies and that fractions are cut off. check runs from 2 to
// 10, so 1/3 gives 2 + 8/3 = 4.67, hence 4. download runs from 10 to 90, so 50/100 gives 50 and
// 200/100 gives 10 + 160 = 170. install runs from 90 to 97.
TEST(Percent, BandsTruncationAndUnknownStages) {
    struct Case {
        const char* stage;
        int64_t done, total;
        int want;
    } cases[] = {
        {"manifest", 0, 0, 0},  {"check", 1, 2, 6},      {"check", 1, 3, 4},   {"download", 50, 100, 50},
        {"download", 200, 100, 170},  // not clamped
        {"install", 3, 0, 90},  // total 0: the band's low end
        {"install", 7, 7, 97},  {"verify", 1, 1, 99},    {"current", 1, 1, 97}, {"done", 1, 1, 97},
        {"unknown", 5, 10, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent(c.stage, c.done, c.total), c.want) << c.stage << " " << c.done << "/" << c.total;
    }
}

TEST(JsonMode, ProgressObjectHasSortedKeysLabelAndEscapes) {
    Harness h;
    auto r = h.make(OutputMode::json);
    r.progress("install", "pack/a<&>.vpk", 1, 2);
    r.progress("done", "", 1, 1);
    EXPECT_EQ(h.out.text(),
              "{\"done\":1,\"label\":\"Installing pack/a\\u003c\\u0026\\u003e.vpk\",\"msg\":\"pack/a\\u003c\\u0026\\u003e."
              "vpk\",\"pct\":93,\"stage\":\"install\",\"total\":2,\"type\":\"progress\"}\n"
              "{\"done\":1,\"label\":\"Client is up to date.\",\"msg\":\"\",\"pct\":97,\"stage\":\"done\",\"total\":1,"
              "\"type\":\"progress\"}\n");
    EXPECT_EQ(h.err.text(), "");
}

// A line is printed once 150 ms have passed since the last printed one, the boundary included.
// Dropped events must not restart the window: the one at 100 ms after the check line is dropped,
// and the next, only 50 ms later, still prints.
TEST(JsonMode, DownloadEventsAreThrottledTo150ms) {
    Harness h;
    auto r = h.make(OutputMode::json);
    r.progress("download", "a", 1, 10);  // first event always printed
    h.now += 149'999'999;
    r.progress("download", "a", 2, 10);  // dropped
    r.progress("check", "", 1, 1);       // other stages never dropped; restarts the window
    h.now += 100'000'000;
    r.progress("download", "a", 3, 10);  // 100 ms after the check line: dropped
    h.now += 50'000'000;
    r.progress("download", "a", 4, 10);  // 150 ms: printed
    const std::string out = h.out.text();
    EXPECT_NE(out.find("\"done\":1,"), std::string::npos);
    EXPECT_EQ(out.find("\"done\":2,"), std::string::npos);
    EXPECT_EQ(out.find("\"done\":3,"), std::string::npos);
    EXPECT_NE(out.find("\"done\":4,"), std::string::npos);
    EXPECT_NE(out.find("\"stage\":\"check\""), std::string::npos);
}

// The fields are listed with type first, but the expected lines are sorted by key, so callers of
// emit need not care about order.
TEST(JsonMode, ResultObjects) {
    struct Case {
        JsonObject obj;
        const char* want;
    } cases[] = {
        {{{"type", "status"}, {"installed", true}, {"serial", int64_t{57}}, {"files", int64_t{812}}},
         "{\"files\":812,\"installed\":true,\"serial\":57,\"type\":\"status\"}\n"},
        {{{"type", "status"}, {"installed", false}}, "{\"installed\":false,\"type\":\"status\"}\n"},
        {{{"type", "ready"}, {"serial", int64_t{3}}, {"root", "/c/x"}, {"readOnly", true}},
         "{\"readOnly\":true,\"root\":\"/c/x\",\"serial\":3,\"type\":\"ready\"}\n"},
        {{{"type", "done"}, {"serial", int64_t{9}}}, "{\"serial\":9,\"type\":\"done\"}\n"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.make(OutputMode::json).emit(c.obj);
        EXPECT_EQ(h.out.text(), c.want);
    }
}

// Each printed step is a pair of lines, "# text" and then the percentage. 1/1000 and 2/1000 of the
// download band give 10.08 and 10.16, both cut to 10, so the second is skipped. Of the two
// results, status prints nothing and done becomes the ready text with 100.
TEST(ZenityMode, PairsSkipUnchangedDownloadPercentAndResultLines) {
    Harness h;
    auto r = h.make(OutputMode::zenity, "de");
    r.progress("manifest", "", 0, 0);
    r.progress("download", "bgm/a.ogg", 1, 1000);  // pct 10
    r.progress("download", "bgm/a.ogg", 2, 1000);  // still 10: nothing
    r.progress("download", "bgm/a.ogg", 500, 1000);
    r.progress("check", "", 0, 4);  // pct 2, other stages print even when unchanged
    r.progress("check", "", 0, 4);
    r.emit({{"type", "status"}, {"installed", false}});
    r.emit({{"type", "done"}, {"serial", int64_t{4}}});
    const std::string ready(textFor("stage_ready", "de"));
    const std::string dl(textFor("stage_download", "de"));
    const std::string check(textFor("stage_check", "de"));
    EXPECT_EQ(h.out.text(), "# " + std::string(textFor("stage_manifest", "de")) + "\n0\n# " + dl +
                                " bgm/a.ogg\n10\n# " + dl + " bgm/a.ogg\n50\n# " + check + "\n2\n# " + check +
                                "\n2\n# " + ready + "\n100\n");
}

// Unlike the 150 ms JSON window, this one must be exceeded: exactly 2 s is still dropped and one
// nanosecond more prints. Progress goes to the error output and results to the standard output. An
// empty message leaves two spaces, as in "[check]  1/3".
TEST(PlainMode, TwoSecondThrottleAndMapLines) {
    Harness h;
    auto r = h.make(OutputMode::plain);
    r.progress("check", "", 1, 3);     // printed
    h.now += 2'000'000'000;
    r.progress("check", "", 2, 3);     // exactly 2 s: not more than 2 s, dropped
    h.now += 1;
    r.progress("install", "a.txt", 1, 1);  // printed
    r.progress("current", "", 1, 1);   // always printed
    r.emit({{"type", "progress"}, {"stage", "x"}});  // dropped
    r.emit({{"type", "status"}, {"installed", true}, {"serial", int64_t{57}}, {"files", int64_t{812}}});
    EXPECT_EQ(h.err.text(), "[check]  1/3\n[install] a.txt 1/1\n[current]  1/1\n");
    EXPECT_EQ(h.out.text(), "map[files:812 installed:true serial:57 type:status]\n");
}

TEST(PackageProgress, JsonMoreThan200msApartZenityOnChangedPercentOtherwiseNothing) {
    const std::string label(textFor("xplat_downloading", "pl"));
    Harness json;
    // Built directly because Harness::make has no parameter for the gap, which here replaces the
    // default one.
    auto j = Reporter(
        OutputMode::json, "pl", "xplat-fetch", json.out.fd(), json.err.fd(), [&] { return json.now; },
        kXplatJsonGapNs);
    j.packageProgress(1048576, 2097152);  // first report always printed
    json.now += 200'000'000;
    j.packageProgress(1048577, 2097152);  // exactly 200 ms: dropped
    json.now += 1;
    j.packageProgress(1048578, 2097152);  // more than 200 ms: printed
    EXPECT_EQ(json.out.text(),
              "{\"done\":1048576,\"label\":\"" + label +
                  "\",\"pct\":50,\"stage\":\"xplat-download\",\"total\":2097152,\"type\":\"progress\"}\n"
                  "{\"done\":1048578,\"label\":\"" +
                  label + "\",\"pct\":50,\"stage\":\"xplat-download\",\"total\":2097152,\"type\":\"progress\"}\n");

    Harness zen;
    auto z = zen.make(OutputMode::zenity, "pl", "xplat-fetch");
    z.packageProgress(0, 0);              // size below 1: 0 %
    z.packageProgress(1048576, 2097152);  // 50 %
    z.packageProgress(1048577, 2097152);  // still 50 %: nothing
    // One byte short of 5 MB shows that both figures are cut off, not rounded: 4 MB and 99 %.
    z.packageProgress(5 * 1048576 - 1, 5 * 1048576);
    EXPECT_EQ(zen.out.text(),
              "# " + label + " 0 / 0 MB\n0\n# " + label + " 1 / 2 MB\n50\n# " + label + " 4 / 5 MB\n99\n");

    for (OutputMode quiet : {OutputMode::plain, OutputMode::resultLines}) {
        Harness h;
        h.make(quiet, "en", "xplat-fetch").packageProgress(1, 2);
        EXPECT_EQ(h.out.text() + h.err.text(), "");
    }
}

// The package channel without --json or --zenity: results stay JSON lines, progress and zenity
// steps print nothing, an error shows on the error output alone.
TEST(ResultLinesMode, JsonResultsAndTheErrorOnStderrOnly) {
    Harness h;
    auto r = h.make(OutputMode::resultLines, "en", "xplat-rollback");
    r.progress("download", "a", 1, 2);
    r.zenityStep("xplat_done", 100);
    r.emit({{"type", "xplat-rolledback"}, {"package", "/p"}, {"aside", "/q"}});
    // emitRecord passes a finished line through and adds the newline. type stays ahead of
    // available here, where emit would have sorted them.
    r.emitRecord("{\"type\":\"xplat\",\"available\":false}");
    EXPECT_EQ(r.report(UpdErr{Kind::busy, "gesperrt"}), 9);
    EXPECT_EQ(h.out.text(),
              "{\"aside\":\"/q\",\"package\":\"/p\",\"type\":\"xplat-rolledback\"}\n"
              "{\"type\":\"xplat\",\"available\":false}\n");
    EXPECT_EQ(h.err.text(), "varnok-update: busy: gesperrt\n");
}

// All three modes put the "varnok-update: kind: message" line on the error output with the message
// unescaped. json adds an error object on the output, zenity the user text without a percentage
// line, and plain a second line on the error output.
TEST(Fail, OrderOfWritesAndExitStatusPerMode) {
    const std::string integrity(textFor("err_integrity", "de"));
    struct Case {
        OutputMode mode;
        std::string out, err;
    } cases[] = {
        {OutputMode::json,
         "{\"kind\":\"integrity\",\"msg\":\"Signatur \\u003cfalsch\\u003e\",\"type\":\"error\",\"user\":\"" + integrity +
             "\"}\n",
         "varnok-update: integrity: Signatur <falsch>\n"},
        {OutputMode::zenity, "# " + integrity + "\n", "varnok-update: integrity: Signatur <falsch>\n"},
        {OutputMode::plain, "",
         "varnok-update: integrity: Signatur <falsch>\nFEHLER [integrity]: Signatur <falsch>\n"},
    };
    for (const auto& c : cases) {
        Harness h;
        auto r = h.make(c.mode, "de");
        EXPECT_EQ(r.report(UpdErr{Kind::integrity, "Signatur <falsch>"}), 4);
        EXPECT_EQ(h.out.text(), c.out);
        EXPECT_EQ(h.err.text(), c.err);
    }
}

// The kind reported can differ from the one passed in. game_running turns into close_clients with
// status 10 under the prepare command but keeps status 6 under update, and Kind::none is reported
// as other with status 2.
TEST(Fail, KindMapping) {
    struct Case {
        std::string command;
        UpdErr err;
        int status;
        std::string kind, user;
    } cases[] = {
        {"prepare", {Kind::game_running, "läuft"}, 10, "close_clients", std::string(textFor("err_close_clients", "en"))},
        {"update", {Kind::game_running, "läuft"}, 6, "game_running", std::string(textFor("err_game_running", "en"))},
        {"update", {Kind::none, "open x: no such file or directory"}, 2, "other", std::string(textFor("err_other", "en"))},
        {"update", {Kind::busy, "gesperrt"}, 9, "busy", std::string(textFor("err_busy", "en"))},
    };
    for (const auto& c : cases) {
        Harness h;
        auto r = h.make(OutputMode::json, "en", c.command);
        EXPECT_EQ(r.report(c.err), c.status) << c.kind;
        EXPECT_NE(h.out.text().find("\"kind\":\"" + c.kind + "\""), std::string::npos) << h.out.text();
        // The catalogue text is searched for as it stands, so this holds only while these English
        // texts contain no character that the JSON form escapes, such as a quote or <.
        EXPECT_NE(h.out.text().find("\"user\":\"" + c.user + "\""), std::string::npos) << h.out.text();
        EXPECT_EQ(h.err.text(), "varnok-update: " + c.kind + ": " + c.err.msg + "\n");
    }
}

TEST(Fail, ModulesTextNamesTheRefusedFileInEveryLanguage) {
    for (auto lang : languages) {
        Harness h;
        auto r = h.make(OutputMode::zenity, std::string(lang));
        EXPECT_EQ(r.report(UpdErr{Kind::modules, "foo.asi"}), 7);
        std::string want(textFor("err_modules", lang));
        // replace throws if the text has no %s, because find then returns npos. The Catalogue
        // tests check that the slot is there.
        want.replace(want.find("%s"), 2, "foo.asi");
        EXPECT_EQ(h.out.text(), "# " + want + "\n") << lang;
    }
}

// main ends the process with this status; a reporter that cannot write still yields it.
TEST(Fail, KindStatusEvenWhenNothingCanBeWritten) {
    Reporter r(OutputMode::plain, "en", "update", -1, -1);
    EXPECT_EQ(r.report(UpdErr{Kind::disk, "voll"}), 8);
}

}  // namespace
}  // namespace varnok
