#include "pkgswap/names.h"

#include <ctime>
#include <regex>

#include "common/strings.h"
#include "fs/saferoot.h"

namespace varnok::pkgswap {

namespace {

const std::regex& versionRe() {
    static const std::regex re(R"(^(0|[1-9][0-9]{0,3})\.(0|[1-9][0-9]{0,3})\.(0|[1-9][0-9]{0,3})$)");
    return re;
}
const std::regex& oldEndRe() {
    static const std::regex re(R"(\.old-[0-9]+\.[0-9]+\.[0-9]+-[0-9]{8}-[0-9]{6}$)");
    return re;
}
const std::regex& rolledEndRe() {
    static const std::regex re(R"(\.rolledback-[0-9]+\.[0-9]+\.[0-9]+-[0-9]{8}-[0-9]{6}$)");
    return re;
}
const std::regex& unpackRe() {
    static const std::regex re(
        R"(^\.VarnokQX3-new-(0|[1-9][0-9]{0,3})\.(0|[1-9][0-9]{0,3})\.(0|[1-9][0-9]{0,3})-[0-9a-f]{12}$)");
    return re;
}

bool search(std::string_view s, const std::regex& re) {
    return std::regex_search(s.begin(), s.end(), re);
}

}  // namespace

std::string dirName(std::string_view p) {
    const size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return cleanPath(p.substr(0, slash + 1));
}

std::string baseName(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    const size_t slash = p.rfind('/');
    if (slash != std::string_view::npos) p = p.substr(slash + 1);
    return std::string(p);
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return cleanPath(b);
    if (b.empty()) return cleanPath(a);
    std::string s(a);
    s += '/';
    s += b;
    return cleanPath(s);
}

bool isVersion(std::string_view s) { return search(s, versionRe()); }
bool hasOldEnding(std::string_view p) { return search(p, oldEndRe()); }
bool hasRolledBackEnding(std::string_view p) { return search(p, rolledEndRe()); }
bool isUnpackName(std::string_view base) { return search(base, unpackRe()); }

std::string_view stampPart(std::string_view p) { return p.size() <= 16 ? p : p.substr(p.size() - 16); }

std::string localStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string renameErrText(std::string_view from, std::string_view to, int errnum) {
    std::string m = "rename ";
    m += from;
    m += ' ';
    m += to;
    m += ": ";
    m += errnoText(errnum);
    return m;
}

}  // namespace varnok::pkgswap
