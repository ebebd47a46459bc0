// The launcher's process-wide settings, computed once at start in a fixed order and only read
// afterwards (except the scripted answers, which dialogs use up on the main thread).
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle.h"
#include "desktop_facts.h"

namespace varnok::launcher {

using Environment = std::map<std::string, std::string>;

struct Settings {
    Environment env;
    std::string res;        // the bundle's Contents/Resources
    std::string updater;    // res/bin/varnok-update
    std::string dataDir;
    std::string clientDir;  // dataDir/prefix/drive_c/VarnokQX3
    std::string logsDir;
    std::vector<std::string> codes;
    std::string lang;
    std::optional<std::string> snapDir;
    std::deque<int> testAnswers;
    std::string bundleID;
    std::string appBundle;
    std::string appVersion;
    std::string installDir;
    std::string installTarget;
    std::string xplatDir;
    std::string swapPlanURL;
    // The Linux package folder the launcher runs from (its varnok-update, share/ and wine/ beside
    // it); empty when it runs from an app bundle.
    std::string packageDir;
    // The arguments after the program name.
    std::vector<std::string> args;
    // VARNOK_FEED when set: the feed every updater call uses. feedError says why a value was
    // refused (then no updater call may run: it would silently use another feed).
    std::string feed;
    std::string feedError;

    // "--feed <feed>" when a feed is set, else nothing.
    std::vector<std::string> feedArgs() const;

    // An environment variable's value, empty when unset.
    std::string envValue(const std::string& name) const;
};

// The languages the launcher speaks, in the catalogue's order.
const std::vector<std::string>& languageCodes();

// VARNOK_LANG when it is one of the codes exactly, else the first preferred language whose first
// two characters, lower-cased, are one, else "en".
std::string chooseLanguage(const Environment& env, const std::vector<std::string>& preferred);

// "1,,x,2" -> {1, 2}: pieces that read as a decimal integer with an optional sign, in order; one
// beyond the int range is held at its nearer end.
std::deque<int> parseAnswers(std::string_view text);

// All settings, for this environment, desktop and the launcher's arguments.
Settings startUp(const Environment& env, const DesktopFacts& desktop, std::vector<std::string> args = {});

// Why a VARNOK_FEED value cannot name a feed (an https:// base URL ending in "/", printable, no
// blanks); empty when it can.
std::string feedProblem(std::string_view url);

// The process environment as a table.
Environment processEnvironment();

// Helper mode: exactly two arguments after the program name, the first "--varnok-swap".
bool isHelperMode(int argc, const char* const* argv);

}  // namespace varnok::launcher
