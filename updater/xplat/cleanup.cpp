// Which leftovers of a download folder may go: only in own folders, only this user's regular
// files, only names this program produces.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>

#include "xplat/download.h"
#include "xplat/state.h"
#include "fs/fileinfo.h"
#include "fs/random.h"
#include "fs/listing.h"
#include "fs/paths.h"
#include "fs/saferoot.h"
#include "trust/xplat.h"

namespace varnok {

namespace {

constexpr std::time_t kStalePartSeconds = 3600;

// Each part is 0 or up to four digits without a leading zero, so 1.10.0 matches and 1.02.0 does
// not. The macro brings three capture groups of its own, which shift the number of any group that
// follows it in a pattern.
#define VERSION_RE "(0|[1-9][0-9]{0,3})\\.(0|[1-9][0-9]{0,3})\\.(0|[1-9][0-9]{0,3})"
#define PLATFORM_RE "(macos|linux-x86_64|linux-x86_64-multilib)"

// Looser than the two patterns below: any lower-case platform word and any run of digits and dots
// pass. A name accepted here can therefore fail olderRe, and PruneOldPackages then leaves that
// file alone. No slash can match, so an accepted name is a plain file name.
const std::regex& packageNameRe() {
    static const std::regex re("^VarnokQX3-[a-z0-9_-]+-[0-9.]+\\.(dmg|tar\\.xz)$");
    return re;
}
const std::regex& partialRe() {
    static const std::regex re("^\\.VarnokQX3-" PLATFORM_RE "-" VERSION_RE "\\.(dmg|tar\\.xz)\\.[0-9a-f]{16}\\.part$");
    return re;
}
// Groups: 1 platform, 2 version.
const std::regex& olderRe() {
    static const std::regex re("^VarnokQX3-" PLATFORM_RE "-(" VERSION_RE ")\\.(dmg|tar\\.xz)$");
    return re;
}

std::string_view extensionOf(std::string_view platform) { return platform == "macos" ? ".dmg" : ".tar.xz"; }

}  // namespace

bool isPackageFileName(std::string_view name) {
    return std::regex_match(name.begin(), name.end(), packageNameRe());
}

DownloadDir DownloadDirFor(const XplatState& state, std::string_view out, std::string_view stateFlag) {
    const std::string def = state.path("download");
    if (out.empty()) return {def, true};
    const auto absOut = absPath(out);
    if (absOut) {
        if (*absOut == def) return {def, true};
        if (!stateFlag.empty()) {
            // The state's path starts from the resolved data folder, so a --state given through a
            // link would not equal def as text. Building the same path from the flag as typed
            // recognises that spelling too, and def is returned either way.
            if (auto absState = absPath(stateFlag); absState && cleanPath(*absState + "/xplat/download") == *absOut) {
                return {def, true};
            }
        }
    }
    return {std::string(out), false};
}

DownloadDir applyDownloadDir(std::string_view pkgDir) {
    return {join(parentDir(cleanPath(pkgDir)), ".varnok-xplat-download"), true};
}

bool ownDownloadDir(std::string_view folder, bool own) {
    if (!own) return false;
    struct stat st;
    // lstat follows a link when its path ends in a slash, so the path is cleaned before the link
    // test.
    const std::string clean = cleanPath(folder);
    return lstat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ownedByMe(st);
}

bool removeOwnFile(const std::string& path) {
    const auto info = isRegular(path);
    if (!info || !ownedByMe(*info)) return false;
    return ::unlink(path.c_str()) == 0;
}

Result<std::string> partialName(std::string_view fileName) {
    // Eight random bytes give the 16 hex digits that partialRe demands; change one and interrupted
    // downloads are no longer found. The leading dot keeps a part file from matching
    // packageNameRe.
    auto hex = randomHex(8);
    if (!hex) return hex;
    return "." + std::string(fileName) + "." + *hex + ".part";
}

std::vector<std::string> PruneStaleParts(const std::string& folder, bool own, std::time_t now) {
    std::vector<std::string> removed;
    if (!ownDownloadDir(folder, own)) return removed;
    // A folder that cannot be listed counts as empty, so cleanup never makes a fetch fail.
    for (const auto& name : listDir(folder).value_or(std::vector<std::string>{})) {
        if (!std::regex_match(name, partialRe())) continue;
        const std::string p = join(cleanPath(folder), name);
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        // Younger than an hour, or dated in the future: another run may still be writing it.
        if (now - st.st_mtime < kStalePartSeconds) continue;
        // With now at 10000, a file dated 6400 is exactly 3600 seconds old and goes, while one
        // dated 6401 stays. A file that could not be deleted is left out of the result.
        if (removeOwnFile(p)) removed.push_back(p);
    }
    return removed;
}

std::vector<std::string> PruneOldPackages(const std::string& folder, bool own, std::string_view platform,
                                          std::string_view fetchedName, std::string_view updaterVersion) {
    std::vector<std::string> removed;
    std::match_results<std::string_view::const_iterator> fm;
    // The fetched name sets the bound for what is old, so nothing is removed unless it parses and
    // belongs to this platform. The whole name must match, so a multilib package yields the
    // multilib platform and not the shorter linux-x86_64.
    if (!std::regex_match(fetchedName.begin(), fetchedName.end(), fm, olderRe()) || fm.str(1) != platform) {
        return removed;
    }
    if (!ownDownloadDir(folder, own)) return removed;
    const std::string fetchedVersion = fm.str(2);
    const std::string installed = CoreVersion(updaterVersion);
    for (const auto& name : listDir(folder).value_or(std::vector<std::string>{})) {
        std::smatch m;
        if (!std::regex_match(name, m, olderRe())) continue;
        if (m.str(1) != platform || name == fetchedName || !name.ends_with(extensionOf(platform))) continue;
        // The installed version's package always stays.
        if (m.str(2) == installed) continue;
        // After fetching 2.1.0, a package of 2.0.5 goes and one of 2.2.0 stays. Versions that
        // cannot be compared stay as well.
        const auto cmp = cmpVersion(m.str(2), fetchedVersion);
        if (!cmp || *cmp >= 0) continue;
        const std::string p = join(cleanPath(folder), name);
        if (removeOwnFile(p)) removed.push_back(p);
    }
    return removed;
}

}  // namespace varnok
