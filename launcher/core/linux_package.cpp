/*
 * Treats the Linux package as one replaceable whole and leaves the swapping itself to the updater,
 * run as a child process with its output copied to the launcher's log. At a start an interrupted
 * swap is settled first, since that may change what the swap record says; the record then tells
 * whether this is the replaced package's first start. Such a package is confirmed once the game is
 * up, or rolled back when the player asks for it. The rest prepares the environment of a restart
 * and writes the desktop entry.
 */
#include "core/linux_package.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/protocol.h"
#include "common/strings.h"
#include "core/tools.h"
#include "fs/atomic_write.h"
#include "fs/makedirs.h"
#include "fs/paths.h"
#include "fs/read_bounded.h"
#include "fs/saferoot.h"
#include "json_fields.h"

namespace varnok::launcher {

namespace {

constexpr const char* kPlatform = "linux-x86_64";

// Runs a package-channel command and writes what it said into the launcher's log.
Captured runLogged(const SwapContext& ctx, const std::vector<std::string>& args) {
    Captured r = runTool(ctx.settings.updater, args);
    ctx.log(args.front() + " exit " + std::to_string(r.status) + (r.output.empty() ? "" : ": " + r.output));
    return r;
}

// The command stays in front: runLogged takes the first argument as the name it logs.
std::vector<std::string> packageArgs(const Settings& s, const char* command) {
    return {command, "--state", s.dataDir, "--pkgdir", s.packageDir, "--platform", kPlatform};
}

}  // namespace

// Cuts the version out of the updater's answer: "varnok-update 1.4.2-beta" loses the prefix, the
// rest ends at the first dash, blank or newline, and "1.4.2" remains. A failed run or another
// wording gives an empty version, with which freshPackage finds nothing.
std::string packageVersion(const Settings& settings) {
    const Captured r = runCapture(settings.updater, {"version"});
    constexpr std::string_view prefix = "varnok-update ";
    if (r.status != 0 || !r.output.starts_with(prefix)) return "";
    const std::string_view rest = std::string_view(r.output).substr(prefix.size());
    return std::string(rest.substr(0, rest.find_first_of("- \n")));
}

// The outcome is only logged; the start goes on whether or not there was something to recover.
void settleInterruptedSwap(const SwapContext& ctx) {
    (void)runLogged(ctx, {"xplat-recover", "--state", ctx.settings.dataDir, "--platform", kPlatform});
}

std::optional<FreshPackage> freshPackage(const Settings& settings, const std::string& version) {
    auto bytes = readBounded(join(settings.dataDir, "xplat/last-swap.json"), kSmallFileLimit, true);
    // An empty version must stop here: a record without "To" reads as empty text too, and the two
    // would match below.
    if (!bytes || bytes->size() > kSmallFileLimit || version.empty()) return std::nullopt;
    // Parsing without exceptions: broken JSON gives a discarded value, which is no object and so
    // counts as no record.
    const nlohmann::json rec = nlohmann::json::parse(*bytes, nullptr, false);
    if (!rec.is_object()) return std::nullopt;
    const std::string package = textOr(rec, "Package");
    // The record must name this very package folder, compared in cleaned form so that the spelling
    // of the path does not matter. A swap of another package that uses the same data folder is not
    // ours.
    if (package.empty() || cleanPath(package) != cleanPath(settings.packageDir)) return std::nullopt;
    if (textOr(rec, "To") != version) return std::nullopt;
    return FreshPackage{textOr(rec, "From"), version};
}

void confirmPackage(const SwapContext& ctx) { (void)runLogged(ctx, packageArgs(ctx.settings, "xplat-confirm")); }

// On failure the error holds the last line of the output: "a\nb" gives "b". Without a newline
// rfind returns npos, adding 1 wraps to 0, and the whole output is taken. When there is no text at
// all, the exit status stands in for it.
Expected<> rollbackPackage(const SwapContext& ctx) {
    const Captured r = runLogged(ctx, packageArgs(ctx.settings, "xplat-rollback"));
    if (r.status == protocol::exitOk) return {};
    // The updater's last line on its error output says why ("varnok-update: other: ...").
    const std::string out = r.status < 0 ? r.output : r.output.substr(r.output.rfind('\n') + 1);
    return failure(out.empty() ? "exit " + std::to_string(r.status) : out);
}

// The answers of this run are dropped, so the restarted launcher does not use them again. Those
// meant for after the swap take their place and lose their own name, so a further restart inherits
// neither.
Environment restartEnvironment(const Environment& env) {
    Environment out = env;
    out.erase("VARNOK_TEST_ANSWERS");
    if (auto it = out.find("VARNOK_TEST_ANSWERS_AFTER_SWAP"); it != out.end()) {
        out["VARNOK_TEST_ANSWERS"] = it->second;
        out.erase(it);
    }
    return out;
}

namespace {

// A value in a desktop entry's Exec key: quoted, with the characters the format reserves escaped
// (the path may hold blanks or quotes).
std::string execArgument(const std::string& path) {
    std::string out = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    // The entry's own escapes come on top: every backslash doubled once more.
    std::string entry;
    // With both passes a dollar sign in the path ends up behind two backslashes, and a single
    // backslash becomes four. The order matters, because this pass must also double the
    // backslashes the first one added.
    for (const char c : out) {
        if (c == '\\') entry += '\\';
        entry += c;
    }
    return entry;
}

// Other keys take the path as it is, with only the entry's escapes.
std::string plainValue(const std::string& path) {
    std::string out;
    for (const char c : path) {
        if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

}  // namespace

// Only Exec is read as a command line and needs the quoting; in Path and Icon quotes would become
// part of the path.
std::string desktopEntry(const std::string& packageDir) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=VarnokQX3\n"
           "Comment=Keeps VarnokQX3 up to date and starts it under Wine\n"
           "Exec=" + execArgument(join(packageDir, "VarnokQX3")) + "\n"
           "Path=" + plainValue(packageDir) + "\n"
           "Icon=" + plainValue(join(packageDir, "share/VarnokQX3.png")) + "\n"
           "Terminal=false\n"
           "Categories=Game;\n"
           "StartupNotify=true\n";
}

// Returns the path of the entry written. An entry already there is replaced, so running this again
// from a moved package points the entry at the new folder.
Expected<std::string> installDesktopEntry(const Settings& settings, const DesktopFacts& desktop) {
    if (settings.packageDir.empty()) return failure("not started from a Linux package folder");
    // The data folder's parent is the player's data home ($XDG_DATA_HOME or ~/.local/share).
    const std::string base = parentDir(desktop.defaultDataDir());
    const std::string dir = join(base, "applications");
    if (auto made = makeDirs(dir); !made) return failure(dir + ": " + made.error().msg);
    const std::string path = join(dir, "VarnokQX3.desktop");
    if (auto w = replaceFile(path, desktopEntry(settings.packageDir)); !w) return failure(path + ": " + w.error().msg);
    return path;
}

}  // namespace varnok::launcher
