#include "core/bundle_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/bundle_info.h"
#include "core/tools.h"
#include "decimal.h"
#include "fs/hash.h"

namespace varnok::launcher {

namespace {

// Non-empty pieces of text between separators.
std::vector<std::string_view> pieces(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// An optional sign and decimal digits only, within 64 bits; anything else is 0.
std::int64_t wholeNumber(std::string_view s) {
    const auto d = readDecimal(s);
    return d && !d->clamped ? d->value : 0;
}

std::string text(const std::map<std::string, std::string>& keys, const char* key) {
    auto it = keys.find(key);
    return it == keys.end() ? std::string() : it->second;
}

}  // namespace

std::optional<BundleInfo> bundleInfo(const std::string& bundle) {
    auto keys = readInfoPlist(bundle);
    if (!keys) return std::nullopt;
    return BundleInfo{text(*keys, "CFBundleIdentifier"), text(*keys, "CFBundleShortVersionString")};
}

std::optional<std::string> sha256File(const std::string& path) {
    // Regular files only: a pipe or device planted at the image's path would block the read.
    auto digest = hashFile(path);
    if (!digest) return std::nullopt;
    return digest->sha256;
}

std::vector<std::int64_t> versionParts(std::string_view version) {
    const auto dashed = pieces(version, '-');
    const std::string_view core = dashed.empty() ? std::string_view() : dashed.front();
    std::vector<std::int64_t> out;
    for (auto p : pieces(core, '.')) out.push_back(wholeNumber(p));
    return out;
}

int cmpVersion(std::string_view a, std::string_view b) {
    const auto pa = versionParts(a);
    const auto pb = versionParts(b);
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const std::int64_t x = i < pa.size() ? pa[i] : 0;
        const std::int64_t y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

SwapResult verifyBundle(const Platform& platform, const std::string& bundle, const std::string& expectedVersion,
                        const std::string& bundleID) {
    const SwapError noBundle{"no app bundle at " + bundle};
    struct stat st;
    if (::lstat(bundle.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(noBundle);
    if (::stat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(noBundle);

    const auto info = bundleInfo(bundle);
    if (!info || info->identifier != bundleID || info->version != expectedVersion) {
        const std::string found = info ? info->identifier + " " + info->version : "-";
        return std::unexpected(
            SwapError{"unexpected bundle " + found + " (expected " + bundleID + " " + expectedVersion + ")"});
    }

    const Captured check = runTool(platform.toolPath("codesign"), {"--verify", "--deep", "--strict", bundle});
    if (check.status != 0) return std::unexpected(SwapError{"signature check failed: " + check.output});
    return {};
}

}  // namespace varnok::launcher
