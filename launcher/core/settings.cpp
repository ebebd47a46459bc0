/*
 * Builds the one Settings record from the environment, the desktop's facts and the command line.
 * startUp() does the assembling: it finds the install layout first, then the feed, the data
 * folders, the language, the version and the install target, with later paths joined onto earlier
 * ones. The smaller functions hold the rules for single values. processEnvironment() supplies the
 * snapshot of variables, so startUp() itself works only on what it is given.
 */
#include "core/settings.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "build_config.h"
#include "bundle/info_plist.h"
#include "decimal.h"
#include "fs/paths.h"
#include "texts/texts.h"

extern char** environ;

namespace varnok::launcher {

// An unset variable and an empty one look alike here; where the difference matters, startUp() asks
// env.count() as well.
std::string Settings::envValue(const std::string& name) const {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
}

const std::vector<std::string>& languageCodes() {
    static const std::vector<std::string> codes(varnok::languages.begin(), varnok::languages.end());
    return codes;
}

std::string chooseLanguage(const Environment& env, const std::vector<std::string>& preferred) {
    const auto& codes = languageCodes();
    auto known = [&](const std::string& c) { return std::find(codes.begin(), codes.end(), c) != codes.end(); };
    // An unknown code in the variable is passed over, and the choice moves on to the preferred
    // languages.
    if (auto it = env.find("VARNOK_LANG"); it != env.end() && known(it->second)) return it->second;
    for (const auto& p : preferred) {
        // Region and case are dropped before the lookup: "de-AT" is tried as "de" and "PT" as
        // "pt". An entry shorter than two characters is taken whole.
        std::string two = p.substr(0, 2);
        for (char& c : two)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (known(two)) return two;
    }
    return "en";
}

std::deque<int> parseAnswers(std::string_view text) {
    std::deque<int> out;
    while (true) {
        // Without a comma the position is npos, and substr takes all that is left, so the last
        // piece is read before the loop ends: "2,0" gives 2, then 0.
        const size_t comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        // However large, a number is an answer: dropping it would hand every later answer to
        // the wrong dialog. Beyond any button it stays beyond, as an answer no caller knows.
        if (auto d = readDecimal(piece))
            out.push_back(int(std::clamp<std::int64_t>(d->value, INT_MIN, INT_MAX)));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<std::string> Settings::feedArgs() const {
    // No feed means no --feed argument at all, rather than one with an empty value.
    if (feed.empty()) return {};
    return {"--feed", feed};
}

std::string feedProblem(std::string_view url) {
    if (!url.starts_with("https://") || url.size() <= std::string_view("https://").size())
        return "not an https:// address";
    if (!url.ends_with("/")) return "does not end with /";
    if (url.size() > 2048) return "longer than 2048 characters";
    for (const char c : url) {
        // The cast matters where char is signed: bytes above 0x7f would be negative there and
        // count as below the blank.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return "holds a blank or a control character";
    }
    return "";
}

Settings startUp(const Environment& env, const DesktopFacts& desktop, std::vector<std::string> args) {
    Settings s;
    s.env = env;
    s.args = std::move(args);
    if (auto pkg = linuxPackageOf(desktop.executablePath())) {
        // The package folder is the launcher's whole install: resources in share/, the updater
        // beside it.
        s.packageDir = *pkg;
        s.appBundle = *pkg;
        s.res = join(*pkg, "share");
        s.updater = join(*pkg, "varnok-update");
    } else {
        s.appBundle = bundleOf(desktop.executablePath());
        s.res = resourcesOf(s.appBundle);
        s.updater = join(s.res, "bin/varnok-update");
    }
    if (auto it = env.find("VARNOK_FEED"); it != env.end()) {
        // A refused address leaves the feed unset and keeps the reason in feedError.
        s.feedError = feedProblem(it->second);
        if (s.feedError.empty()) s.feed = it->second;
    }
    const std::string data = s.envValue("VARNOK_DATA_DIR");
    // A variable that is set but empty still replaces the default folder.
    s.dataDir = env.count("VARNOK_DATA_DIR") ? data : desktop.defaultDataDir();
    s.clientDir = join(s.dataDir, "prefix/drive_c/VarnokQX3");
    s.logsDir = join(s.dataDir, "logs");
    s.codes = languageCodes();
    s.lang = chooseLanguage(env, desktop.preferredLanguages());
    if (auto it = env.find("VARNOK_SNAPSHOT_DIR"); it != env.end()) s.snapDir = it->second;
    s.testAnswers = parseAnswers(s.envValue("VARNOK_TEST_ANSWERS"));
    s.bundleID = VARNOK_BUNDLE_ID;
    // Stays in place when the bundle has no readable Info.plist or the version key is missing.
    s.appVersion = "0.0.0";
    if (auto info = readInfoPlist(s.appBundle)) {
        if (auto it = info->find("CFBundleShortVersionString"); it != info->end()) s.appVersion = it->second;
    }
    s.installDir = resolvedPath(env.count("VARNOK_TEST_INSTALL_DIR") ? s.envValue("VARNOK_TEST_INSTALL_DIR")
                                                                     : desktop.defaultInstallDir());
    s.installTarget = join(s.installDir, "VarnokQX3.app");
    s.xplatDir = join(s.dataDir, "xplat");
    s.swapPlanURL = join(s.xplatDir, "mac-swap.json");
    return s;
}

Environment processEnvironment() {
    Environment env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view kv(*e);
        const size_t eq = kv.find('=');
        // Split at the first "=", so "A=b=c" gives A the value "b=c". An entry without "=" is
        // skipped.
        if (eq == std::string_view::npos) continue;
        // emplace does not overwrite, so the first of two entries with the same name counts.
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

bool isHelperMode(int argc, const char* const* argv) {
    // Exactly three: the program, the flag and one argument. The flag with anything more or less
    // is an ordinary start.
    return argc == 3 && std::string_view(argv[1]) == "--varnok-swap";
}

}  // namespace varnok::launcher
