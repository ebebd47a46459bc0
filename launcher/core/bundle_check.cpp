/*
 * Decides whether a bundle is the expected one and captures what a folder holds. verifyBundle
 * checks the folder, its identity and then its signature, stopping at the first mismatch. sealOf
 * joins the folder's device and inode with bundleDigest, which sends one running hash through the
 * recursive digestEntries, so a changed entry anywhere below changes the seal. cmpVersion orders
 * versions by the numbers from versionParts.
 */
#include "core/bundle_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "bundle/info_plist.h"
#include "common/sha256.h"
#include "core/tools.h"
#include "decimal.h"
#include "fs/hash.h"

namespace varnok::launcher {

namespace {

// Non-empty pieces of text between separators.
std::vector<std::string_view> pieces(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // Stepping past the separator ends the loop even when the text ends in one. "1..2" gives "1"
    // with start 0, nothing with start 2, "2" with start 3, and stops at start 5.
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

// Feeds the entries below dir to the digest; prefix is dir's path relative to the bundle.
// Fields end in NUL, which no name, link target or number holds.
Status digestEntries(const DirHandle& dir, const std::string& prefix, Sha256& h) {
    // The digest depends on the order in which the names arrive, so equal trees give equal digests
    // only when they are listed in the same order.
    auto names = dir.names();
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        auto st = dir.entry(name);
        if (!st) return std::unexpected(st.error());
        // An entry that disappears between listing and lookup fails the whole digest; skipping it
        // would yield a hash of a tree that never existed in that form.
        if (!*st) return plainErr(dir.path() + "/" + name + " vanished while it was read");
        const std::string rel = prefix + name;
        const mode_t mode = (*st)->st_mode;
        char kind = 0;
        std::string value;
        if (S_ISREG(mode)) {
            kind = 'f';
            auto fd = dir.openRead(name);
            if (!fd) return std::unexpected(fd.error());
            auto d = hashFd(fd->get(), dir.path() + "/" + name);
            if (!d) return std::unexpected(d.error());
            value = d->sha256;
        } else if (S_ISLNK(mode)) {
            kind = 'l';
            auto target = dir.readLink(name);
            if (!target) return std::unexpected(target.error());
            value = *target;
        } else if (S_ISDIR(mode)) {
            kind = 'd';
        } else {
            return plainErr(dir.path() + "/" + name + " is not a file, folder or link");
        }
        char perms[8];
        // Keeps the setuid, setgid and sticky bits along with the ordinary ones: mode 0100755
        // becomes "0755". The file type bits are left out because kind already carries them.
        std::snprintf(perms, sizeof perms, "%04o", unsigned(mode & 07777));
        // The terminators keep neighbouring fields apart; without them "ab" then "c" would hash
        // like "a" then "bc". A folder's value is empty but still adds its NUL, so each entry has
        // four fields.
        for (const std::string& field : {rel, std::string(1, kind), std::string(perms), value}) {
            h.update(field);
            h.update("\0", 1);
        }
        if (kind == 'd') {
            // The folder's own record is already hashed, so an empty folder counts too. Its
            // contents follow with the longer prefix, and an error below passes straight up.
            auto sub = dir.sub(name);
            if (!sub) return std::unexpected(sub.error());
            if (auto r = digestEntries(*sub, rel + "/", h); !r) return r;
        }
    }
    return {};
}

}  // namespace

Result<std::string> bundleDigest(const DirHandle& bundle) {
    Sha256 h;
    if (auto r = digestEntries(bundle, "", h); !r) return std::unexpected(r.error());
    return h.finishHex();
}

Result<StagedSeal> sealOf(const DirHandle& bundle) {
    // Identity and digest both come from the same open handle, so they describe one folder even if
    // another is moved to its path meanwhile.
    auto self = bundle.self();
    if (!self) return std::unexpected(self.error());
    auto digest = bundleDigest(bundle);
    if (!digest) return std::unexpected(digest.error());
    return StagedSeal{std::uint64_t(self->st_dev), std::uint64_t(self->st_ino), std::move(*digest)};
}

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
    // An empty version has no pieces, and front() on an empty vector is undefined, so it takes an
    // empty view and ends up with no numbers.
    const std::string_view core = dashed.empty() ? std::string_view() : dashed.front();
    std::vector<std::int64_t> out;
    for (auto p : pieces(core, '.')) out.push_back(wholeNumber(p));
    return out;
}

int cmpVersion(std::string_view a, std::string_view b) {
    const auto pa = versionParts(a);
    const auto pb = versionParts(b);
    // Positions compare as numbers, so "1.10" is newer than "1.9". "1.2" equals "1.2.0", and
    // "1.2.3-beta" equals "1.2.3" because the suffix is cut off.
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const std::int64_t x = i < pa.size() ? pa[i] : 0;
        const std::int64_t y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

Expected<> verifyBundle(const DesktopFacts& desktop, const std::string& bundle, const std::string& expectedVersion,
                        const std::string& bundleID) {
    const Error noBundle{"no app bundle at " + bundle};
    struct stat st;
    // lstat has to come first: stat follows links, so a link to a real folder would pass the next
    // check.
    if (::lstat(bundle.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(noBundle);
    if (::stat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(noBundle);

    const auto info = bundleInfo(bundle);
    // The version must match as text: "1.2" is refused where "1.2.0" is expected, although
    // cmpVersion calls them equal.
    if (!info || info->identifier != bundleID || info->version != expectedVersion) {
        const std::string found = info ? info->identifier + " " + info->version : "-";
        return failure("unexpected bundle " + found + " (expected " + bundleID + " " + expectedVersion + ")");
    }

    // The external tool runs only once the cheaper checks have passed, and its output becomes part
    // of the error text.
    const Captured check = runTool(desktop.toolPath("codesign"), {"--verify", "--deep", "--strict", bundle});
    if (check.status != 0) return failure("signature check failed: " + check.output);
    return {};
}

}  // namespace varnok::launcher
