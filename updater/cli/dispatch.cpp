#include "dispatch.h"

#include <csignal>

#include "build_config.h"
#include "client_commands.h"
#include "common/options.h"
#include "common/version.h"
#include "texts/texts.h"
#include "xplat_cmd.h"

namespace varnok {

namespace {

int printVersion(std::span<const std::string>) {
    writeOut(1, versionLine());
    return 0;
}

int printTexts(std::span<const std::string> args) {
    writeOut(1, textsObject(args.size() > 1 ? args[1] : "en") + "\n");
    return 0;
}

int printText(std::span<const std::string> args) {
    if (args.size() < 2) return usage();
    writeOut(1, textFor(args[1], args.size() > 2 ? args[2] : "en"));
    return 0;
}

// Also the road of every word the table does not know: options are parsed before the word is
// judged, so a bad option says so even after an unknown word.
int runClient(std::span<const std::string> args) {
    const std::string& word = args[0];
    ClientOptions o;
    o.feed = VARNOK_FEED_URL;
    OptionSet set("varnok-update");
    set.text("root", &o.root, "client folder");
    set.flag("json", &o.json, "JSON lines on stdout");
    set.flag("zenity", &o.zenity, "zenity --progress lines on stdout (\"# text\" / percent)");
    set.text("lang", &o.lang, "language for a new install (config/locale.cfg, only if missing)");
    set.text("feed", &o.feed, "feed base URL (signature stays pinned)");
    if (const int st = set.parseOrExit(args.subspan(1)); st >= 0) return st;
    if (o.root.empty()) return usage();
    ignoreBrokenPipe(o.json || o.zenity);

    const OutputMode mode = o.zenity ? OutputMode::zenity : o.json ? OutputMode::json : OutputMode::plain;
    Reporter reporter(mode, o.lang.empty() ? "en" : o.lang, word);
    if (!isClientCommand(word)) return usage();
    runClientCommand(word, o, reporter);
    return 0;
}

// One row a command word; the usage text is the rows' lines in table order. A row without a
// word is a heading; a row without a line is a command the usage text does not list.
struct Command {
    std::string_view word;
    std::string_view line;
    int (*run)(std::span<const std::string> args);
};

constexpr Command kCommands[] = {
    {"prepare",
     "  prepare   online update + full verification + module check (what the Windows launcher does before "
     "\"Play\")",
     runClient},
    {"update", "  update    online update only", runClient},
    {"verify", "  verify    offline verification of the installed release", runClient},
    {"status", "  status    print the installed serial (offline)", runClient},
    {"version", "  version", printVersion},
    {"--version", "", printVersion},
    {"texts", "", printTexts},
    {"text", "", printText},
    {"", "package channel (xplat.bundle, signed like the feed; state = the launcher's data folder):", nullptr},
    {"xplat-check", "  xplat-check    --state DIR [--platform P] [--json] [--lang xx]   is a newer/required package offered?",
     xplatMain},
    {"xplat-fetch",
     "  xplat-fetch    --state DIR --out DIR [--platform P] [--json|--zenity]  download the offered package (verified)",
     xplatMain},
    {"xplat-apply",
     "  xplat-apply    --state DIR --pkgdir DIR [--platform P] [--json|--zenity] Linux: verified swap, old package kept",
     xplatMain},
    {"xplat-rollback", "  xplat-rollback --state DIR --pkgdir DIR                         Linux: swap the kept package back",
     xplatMain},
    {"xplat-confirm",
     "  xplat-confirm  --state DIR --pkgdir DIR                         Linux: new package started, remove the kept one",
     xplatMain},
    {"xplat-verify", "  xplat-verify   FILE                                             offline check of a signed xplat.bundle",
     xplatMain},
    {"xplat-recover", "", xplatMain},
};

}  // namespace

int usage() {
    std::string u = "varnok-update " + std::string(programVersion) + " (update rules of VarnokQX3-Patcher " +
                    std::string(compatVersion) + ")\n";
    u += "usage: varnok-update <command> --root DIR [--json] [--lang xx]\n";
    for (const Command& c : kCommands) {
        if (c.line.empty()) continue;
        u += c.line;
        u += '\n';
    }
    writeOut(2, u);
    return 64;
}

void ignoreBrokenPipe(bool machineReader) {
    // A reader that goes away makes later writes fail quietly instead of stopping the work.
    if (machineReader) std::signal(SIGPIPE, SIG_IGN);
}

int dispatch(std::span<const std::string> args) {
    if (args.empty()) return usage();
    const std::string& word = args[0];
    for (const Command& c : kCommands) {
        if (c.run != nullptr && c.word == word) return c.run(args);
    }
    // Every package-channel word goes there whole, known or not.
    if (word.starts_with("xplat-")) return xplatMain(args);
    return runClient(args);
}

}  // namespace varnok
