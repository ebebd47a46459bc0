/*
 * Reads the macOS product version through sysctl and starts sw_vers only when that fails or yields
 * nothing but white space.
 */
#include <sys/sysctl.h>
#include <sys/types.h>

#include "common/subprocess.h"
#include "sysver_os.h"

namespace varnok {

namespace {

std::string trimmed(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

std::string macProductVersion() {
    char buf[256];
    size_t len = sizeof buf;
    if (sysctlbyname("kern.osproductversion", buf, &len, nullptr, 0) == 0 && len > 0) {
        // The length from sysctl can include the terminating NUL: "14.5" arrives as 5 bytes and is
        // cut to 4. trimmed would not remove a NUL.
        std::string v = trimmed(std::string_view(buf, len > 0 && buf[len - 1] == '\0' ? len - 1 : len));
        if (!v.empty()) return v;
    }
    const RunResult r = runProgram({"/usr/bin/sw_vers", "-productVersion"});
    return r.ok() ? trimmed(r.out) : std::string();
}

}  // namespace varnok
