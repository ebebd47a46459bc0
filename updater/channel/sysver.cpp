/*
 * Measures the version of the running system for a platform name: the macOS product version or the
 * glibc version. An empty string stands for "not measured", whether the platform is not covered,
 * the program failed or its output had another form.
 */
#include "updater/channel/sysver.h"

#include <vector>

#include "common/subprocess.h"

#ifdef __APPLE__
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

namespace varnok {

namespace {

// Splits at runs of white space and yields no empty pieces: "  glibc\t2.31  " gives "glibc" and
// "2.31".
std::vector<std::string> fields(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    constexpr std::string_view ws = " \t\n\r\v\f";
    while (true) {
        i = s.find_first_not_of(ws, i);
        if (i == std::string_view::npos) break;
        size_t j = s.find_first_of(ws, i);
        if (j == std::string_view::npos) j = s.size();
        out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

#ifdef __APPLE__
std::string trimmed(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string macProductVersion() {
    char buf[256];
    size_t len = sizeof buf;
    if (sysctlbyname("kern.osproductversion", buf, &len, nullptr, 0) == 0 && len > 0) {
        // The reported length counts the closing NUL, so "14.5" arrives with length 5 and is cut
        // to 4.
        std::string v = trimmed(std::string_view(buf, len > 0 && buf[len - 1] == '\0' ? len - 1 : len));
        if (!v.empty()) return v;
    }
    // Reached when sysctl fails or yields only white space.
    const RunResult r = runProgram({"/usr/bin/sw_vers", "-productVersion"});
    return r.ok() ? trimmed(r.out) : std::string();
}
#endif

}  // namespace

std::string glibcFromGetconf(std::string_view out) {
    const auto f = fields(out);
    // Exactly two words are required, so another C library or extra output gives an empty result.
    if (f.size() != 2 || f[0] != "glibc") return {};
    return f[1];
}

std::string SystemVersion(std::string_view platform) {
#ifdef __APPLE__
    if (platform == "macos") return macProductVersion();
#endif
    // The prefix covers the multilib platform too.
    if (platform.starts_with("linux")) {
        const RunResult r = runProgram({"getconf", "GNU_LIBC_VERSION"});
        return r.ok() ? glibcFromGetconf(r.out) : std::string();
    }
    return {};
}

}  // namespace varnok
