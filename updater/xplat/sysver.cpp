/*
 * Finds the version of the running system, asking macProductVersion on macOS and getconf on Linux.
 * Failures end as an empty string, which Evaluate treats as unknown and not as too old.
 */
#include "xplat/sysver.h"

#include <vector>

#include "common/subprocess.h"
#include "sysver_os.h"

namespace varnok {

namespace {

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
        // When the last field reaches the end of the text, i becomes s.size(), the next search
        // finds nothing and the loop ends.
        i = j;
    }
    return out;
}

}  // namespace

std::string glibcFromGetconf(std::string_view out) {
    const auto f = fields(out);
    if (f.size() != 2 || f[0] != "glibc") return {};
    return f[1];
}

std::string SystemVersion(std::string_view platform) {
    if (platform == "macos") return macProductVersion();
    if (platform.starts_with("linux")) {
        const RunResult r = runProgram({"getconf", "GNU_LIBC_VERSION"});
        return r.ok() ? glibcFromGetconf(r.out) : std::string();
    }
    return {};
}

}  // namespace varnok
