#include "dispatch.h"

#include <csignal>
#include <variant>

#include "build_config.h"
#include "client_commands.h"
#include "common/command_table.h"
#include "common/options.h"
#include "common/protocol.h"
#include "common/version.h"
#include "swap_commands.h"
#include "texts/texts.h"
#include "xplat_cmd.h"

namespace varnok {

namespace {

namespace pr = protocol;

// The three families of command words, each with what runs before its handler.
// Needs neither options nor an output mode.
struct BareCommand {
    Outcome (*run)(std::span<const std::string> args, Reporter& out);
};
// A client command: options parsed, reporter built, client folder and engine opened.
struct ClientCommand {
    Outcome (*run)(ClientRun& run);
    bool changes;  // may change the client folder (update, prepare)
};
// A package-channel command: flags parsed, reporter built, the common start run.
struct XplatCommand {
    Outcome (*run)(XplatContext& ctx);
    XplatStart start;
};

// std::monostate: a heading of the usage text.
using Handler = std::variant<std::monostate, BareCommand, ClientCommand, XplatCommand>;
using Row = CommandRow<Handler>;

Outcome printVersion(std::span<const std::string>, Reporter& out) {
    out.say(versionLine());
    return pr::exitOk;
}

Outcome printTexts(std::span<const std::string> args, Reporter& out) {
    out.say(textsObject(args.size() > 1 ? args[1] : "en") + "\n");
    return pr::exitOk;
}

Outcome printText(std::span<const std::string> args, Reporter& out) {
    if (args.size() < 2) return pr::exitUsage;
    out.say(textFor(args[1], args.size() > 2 ? args[2] : "en"));
    return pr::exitOk;
}

// xplat-verify reads one file and nothing else; xplat-recover stops after the repair; the swap
// commands end on a failed repair (confirm does not) and hold the channel lock throughout.
constexpr XplatStart kNoState{.state = false, .recoveryFatal = false, .feed = false};
constexpr XplatStart kRepairOnly{.state = true, .recoveryFatal = true, .feed = false, .holdsLock = true};
constexpr XplatStart kSwap{.state = true, .recoveryFatal = true, .feed = true, .holdsLock = true};
constexpr XplatStart kConfirm{.state = true, .recoveryFatal = false, .feed = true, .holdsLock = true};
constexpr XplatStart kOnline{};

// One row a command word; the usage text is the rows' lines in table order. A row without a
// word is a heading; a row without a line is a command the usage text does not list.
constexpr Row kCommands[] = {
    {"prepare",
     "  prepare   online update + full verification + module check (what the Windows launcher does before "
     "\"Play\")",
     ClientCommand{clientUpdate, true}},
    {"update", "  update    online update only", ClientCommand{clientUpdate, true}},
    {"verify", "  verify    offline verification of the installed release", ClientCommand{clientVerify, false}},
    {"status", "  status    print the installed serial (offline)", ClientCommand{clientStatus, false}},
    {"version", "  version", BareCommand{printVersion}},
    {"--version", "", BareCommand{printVersion}},
    {"texts", "", BareCommand{printTexts}},
    {"text", "", BareCommand{printText}},
    {"", "package channel (xplat.bundle, signed like the feed; state = the launcher's data folder):", {}},
    {"xplat-check", "  xplat-check    --state DIR [--platform P] [--json] [--lang xx]   is a newer/required package offered?",
     XplatCommand{xplatCheck, kOnline}},
    {"xplat-fetch",
     "  xplat-fetch    --state DIR --out DIR [--platform P] [--json|--zenity]  download the offered package (verified)",
     XplatCommand{xplatFetch, kOnline}},
    {"xplat-apply",
     "  xplat-apply    --state DIR --pkgdir DIR [--platform P] [--json|--zenity] Linux: verified swap, old package kept",
     XplatCommand{xplatApply, kSwap}},
    {"xplat-rollback", "  xplat-rollback --state DIR --pkgdir DIR                         Linux: swap the kept package back",
     XplatCommand{xplatRollback, kSwap}},
    {"xplat-confirm",
     "  xplat-confirm  --state DIR --pkgdir DIR                         Linux: new package started, remove the kept one",
     XplatCommand{xplatConfirm, kConfirm}},
    {"xplat-verify", "  xplat-verify   FILE                                             offline check of a signed xplat.bundle",
     XplatCommand{xplatVerify, kNoState}},
    {"xplat-recover", "", XplatCommand{xplatRecover, kRepairOnly}},
};

std::string usageText() {
    return "varnok-update " + std::string(programVersion) + " (update rules of VarnokQX3-Patcher " +
           std::string(compatVersion) + ")\n" + "usage: varnok-update <command> --root DIR [--json] [--lang xx]\n" +
           usageLines(std::span<const Row>(kCommands));
}

// Where every command ends: its error reported in its mode, the usage text for status 64.
int finish(const Outcome& outcome, Reporter& reporter) {
    const int status = outcome ? *outcome : reporter.report(outcome.error());
    if (status == pr::exitUsage) reporter.note(usageText());
    return status;
}

void ignoreBrokenPipe(bool machineReader) {
    // A reader that goes away makes later writes fail quietly instead of stopping the work.
    if (machineReader) std::signal(SIGPIPE, SIG_IGN);
}

int runBare(const BareCommand& command, std::span<const std::string> args) {
    Reporter out(OutputMode::plain, "en", args[0]);
    return finish(command.run(args, out), out);
}

// Also the road of every word the table does not know (command null): options are parsed
// before the word is judged, so a bad option says so even after an unknown word.
int runClient(const ClientCommand* command, std::span<const std::string> args) {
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

    const OutputMode mode = o.zenity ? OutputMode::zenity : o.json ? OutputMode::json : OutputMode::plain;
    Reporter reporter(mode, o.lang.empty() ? "en" : o.lang, word);
    if (o.root.empty()) return finish(pr::exitUsage, reporter);
    ignoreBrokenPipe(o.json || o.zenity);
    if (command == nullptr) return finish(pr::exitUsage, reporter);

    // The run holds the engine and its lock until the outcome is reported.
    ClientRun run(word, o, reporter);
    if (auto st = openClient(run, command->changes); !st) return finish(std::unexpected(st.error()), reporter);
    return finish(command->run(run), reporter);
}

// Also the road of an xplat- word the table does not know (command null): the common start
// runs, then the usage text.
int runXplat(const XplatCommand* command, std::span<const std::string> args) {
    const std::string& word = args[0];
    XplatFlags f;
    f.feed = VARNOK_FEED_URL;
    OptionSet set(word);
    set.text("state", &f.state, "launcher data folder (xplat state lives in <state>/xplat)");
    set.text("platform", &f.platform, "macos | linux-x86_64 | linux-x86_64-multilib");
    set.flag("json", &f.json, "JSON lines on stdout");
    set.flag("zenity", &f.zenity, "zenity --progress lines on stdout");
    set.text("lang", &f.lang, "language of user texts");
    set.text("feed", &f.feed, "feed base URL (signature stays pinned)");
    set.text("out", &f.out, "xplat-fetch: target folder (e.g. ~/Downloads); default <state>/xplat/download");
    set.text("pkgdir", &f.pkgdir, "xplat-apply/-rollback: folder of the installed Linux package");
    std::vector<std::string> rest;
    if (const int st = set.parseOrExit(args.subspan(1), &rest); st >= 0) return st;
    ignoreBrokenPipe(f.json || f.zenity);

    const OutputMode mode = f.zenity ? OutputMode::zenity : f.json ? OutputMode::json : OutputMode::resultLines;
    Reporter reporter(mode, f.lang, word, 1, 2, {}, kXplatJsonGapNs);
    XplatContext ctx(word, std::move(f), std::move(rest), reporter);
    if (auto st = openXplat(ctx, command ? command->start : kOnline); !st) {
        return finish(std::unexpected(st.error()), reporter);
    }
    return finish(command ? command->run(ctx) : Outcome(pr::exitUsage), reporter);
}

}  // namespace

int dispatch(std::span<const std::string> args) {
    if (args.empty()) {
        Reporter out(OutputMode::plain, "en", "");
        return finish(pr::exitUsage, out);
    }
    const std::string& word = args[0];
    if (const Row* row = findCommand(std::span<const Row>(kCommands), word)) {
        if (const auto* c = std::get_if<BareCommand>(&row->run)) return runBare(*c, args);
        if (const auto* c = std::get_if<ClientCommand>(&row->run)) return runClient(c, args);
        if (const auto* c = std::get_if<XplatCommand>(&row->run)) return runXplat(c, args);
    }
    // Every package-channel word goes there, known or not.
    if (word.starts_with("xplat-")) return runXplat(nullptr, args);
    return runClient(nullptr, args);
}

}  // namespace varnok
