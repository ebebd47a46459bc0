#include "dispatch.h"

#include <csignal>

#include "build_config.h"
#include "xplat_cmd.h"
#include "client_commands.h"
#include "common/options.h"
#include "common/version.h"
#include "texts/texts.h"

namespace varnok {

int usage() {
    std::string u = "varnok-update " + std::string(programVersion) + " (update rules of VarnokQX3-Patcher " +
                    std::string(compatVersion) + ")\n";
    u +=
        "usage: varnok-update <command> --root DIR [--json] [--lang xx]\n"
        "  prepare   online update + full verification + module check (what the Windows launcher does before "
        "\"Play\")\n"
        "  update    online update only\n"
        "  verify    offline verification of the installed release\n"
        "  status    print the installed serial (offline)\n"
        "  version\n"
        "package channel (xplat.bundle, signed like the feed; state = the launcher's data folder):\n"
        "  xplat-check    --state DIR [--platform P] [--json] [--lang xx]   is a newer/required package offered?\n"
        "  xplat-fetch    --state DIR --out DIR [--platform P] [--json|--zenity]  download the offered package "
        "(verified)\n"
        "  xplat-apply    --state DIR --pkgdir DIR [--platform P] [--json|--zenity] Linux: verified swap, old "
        "package kept\n"
        "  xplat-rollback --state DIR --pkgdir DIR                         Linux: swap the kept package back\n"
        "  xplat-confirm  --state DIR --pkgdir DIR                         Linux: new package started, remove the "
        "kept one\n"
        "  xplat-verify   FILE                                             offline check of a signed xplat.bundle\n";
    writeOut(2, u);
    return 64;
}

int dispatch(std::span<const std::string> args) {
    if (args.empty()) return usage();
    const std::string& word = args[0];
    if (word == "version" || word == "--version") {
        writeOut(1, versionLine());
        return 0;
    }
    if (word == "texts") {
        writeOut(1, textsObject(args.size() > 1 ? args[1] : "en") + "\n");
        return 0;
    }
    if (word == "text") {
        if (args.size() < 2) return usage();
        writeOut(1, textFor(args[1], args.size() > 2 ? args[2] : "en"));
        return 0;
    }
    if (word.starts_with("xplat-")) return xplatMain(args);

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

    // A reader that goes away must not stop an install in progress.
    if (o.json || o.zenity) std::signal(SIGPIPE, SIG_IGN);

    const OutputMode mode = o.zenity ? OutputMode::zenity : o.json ? OutputMode::json : OutputMode::plain;
    Reporter reporter(mode, o.lang.empty() ? "en" : o.lang, word);
    if (!isClientCommand(word)) return usage();
    runClientCommand(word, o, reporter);
    return 0;
}

}  // namespace varnok
