/*
 * Turns environment variables into the user's language list, home, data folder and install folder,
 * reading them through the lookup it is handed. The password database is consulted only when HOME
 * gives nothing. Both folder functions build on the home function, whose result has no trailing
 * slash unless it is the root itself.
 */
#include "desktop_env.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace varnok::launcher::linux_backend {

namespace {

std::string value(const EnvLookup& env, const char* name) {
    const char* v = env(name);
    return v ? std::string(v) : std::string();
}

// "de_AT.UTF-8@euro" -> "de_AT"; empty for names that carry no language.
std::string languageOf(std::string_view locale) {
    // With no '.' or '@' the whole name stays; "C.UTF-8" is cut to "C" and so yields nothing.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return {};
    return std::string(locale);
}

void addOnce(std::vector<std::string>& out, std::string name) {
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
}

}  // namespace

std::vector<std::string> preferredLanguagesFrom(const EnvLookup& env) {
    std::vector<std::string> out;
    std::string_view list = env("LANGUAGE") ? env("LANGUAGE") : "";
    while (!list.empty()) {
        size_t colon = list.find(':');
        addOnce(out, languageOf(list.substr(0, colon)));
        // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and loop
        // for ever.
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) addOnce(out, languageOf(value(env, name)));
    return out;
}

std::string homeFrom(const EnvLookup& env) {
    std::string home = value(env, "HOME");
    if (home.empty())
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home.empty() ? "/" : home;
}

std::string dataDirFrom(const EnvLookup& env) {
    std::string base = value(env, "XDG_DATA_HOME");
    if (base.empty() || base.front() != '/') {
        std::string home = homeFrom(env);
        // A root home becomes empty here, giving "/.local/share" rather than "//.local/share".
        base = (home == "/" ? "" : home) + "/.local/share";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/VarnokQX3";
}

std::string installDirFrom(const EnvLookup& env) {
    std::string home = homeFrom(env);
    return (home == "/" ? "" : home) + "/Applications";
}

}  // namespace varnok::launcher::linux_backend
