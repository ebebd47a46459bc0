#include "pkgswap/package_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fs/saferoot.h"
#include "fs/dir_handle.h"
#include "fs/paths.h"
#include "pkgswap/names.h"

namespace varnok {

using namespace pkgswap;

namespace {

Result<std::string> resolved(const std::string& dir) {
    auto abs = absPath(dir);
    if (!abs) return std::unexpected(abs.error());
    char buf[PATH_MAX];
    if (::realpath(abs->c_str(), buf) == nullptr) return sysErr("lstat", *abs, errno);
    return cleanPath(buf);
}

// Links followed for one target before it counts as a loop (the kernel's own bound).
constexpr int kMaxLinkHops = 40;

enum class Lands { inside, outside, loop };

std::string below(const std::string& root, const std::vector<std::string>& at) {
    std::string p = root;
    for (const auto& c : at) p += "/" + c;
    return p;
}

// Where target, read from a link in the folder `at` (components below root), leads when the
// tree is walked as it is on disk: links inside it are followed, and ".." after a link goes to
// the real parent of where the link led, not back over the link's name. Once a component is
// missing or no folder, the rest is taken as written (real turns false).
Result<Lands> follow(const std::string& root, std::vector<std::string>& at, std::string_view target, int& hops,
                     bool& real) {
    if (target.starts_with('/')) return Lands::outside;
    size_t pos = 0;
    while (pos <= target.size()) {
        size_t slash = target.find('/', pos);
        if (slash == std::string_view::npos) slash = target.size();
        const std::string_view part = target.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.empty()) return Lands::outside;
            at.pop_back();
            continue;
        }
        at.emplace_back(part);
        if (!real) continue;
        const std::string p = below(root, at);
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) return sysErr("lstat", p, errno);
            real = false;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++hops > kMaxLinkHops) return Lands::loop;
            std::string next(PATH_MAX, '\0');
            const ssize_t len = ::readlink(p.c_str(), next.data(), next.size());
            if (len < 0) return sysErr("readlink", p, errno);
            next.resize(size_t(len));
            at.pop_back();
            auto lands = follow(root, at, next, hops, real);
            if (!lands || *lands != Lands::inside) return lands;
        } else if (!S_ISDIR(st.st_mode)) {
            real = false;
        }
    }
    return Lands::inside;
}

Status walk(const std::string& root, const DirHandle& dir, std::vector<std::string>& at) {
    auto names = dir.names();
    if (!names) return std::unexpected(names.error());
    for (const auto& n : *names) {
        const std::string path = dir.path() + "/" + n;
        auto st = dir.entry(n);
        if (!st) return std::unexpected(st.error());
        if (!*st) continue;  // gone meanwhile
        const mode_t mode = (*st)->st_mode;
        if (S_ISDIR(mode)) {
            auto sub = dir.sub(n);
            if (!sub) return std::unexpected(sub.error());
            at.push_back(n);
            auto r = walk(root, *sub, at);
            at.pop_back();
            if (!r) return r;
        } else if (S_ISLNK(mode)) {
            auto link = dir.readLink(n);
            if (!link) return std::unexpected(link.error());
            const std::string& target = *link;
            if (!target.empty() && target[0] == '/') {
                return errf(Kind::integrity, "Paket enthält einen absoluten Verweis: " + path);
            }
            // Resolved through the tree itself: "x -> ." with "y -> x/../z" only looks inside.
            std::vector<std::string> from = at;
            int hops = 0;
            bool real = true;
            auto lands = follow(root, from, target, hops, real);
            if (!lands) return std::unexpected(lands.error());
            if (*lands == Lands::loop) return errf(Kind::integrity, "Paket enthält eine Verweisschleife: " + path);
            if (*lands == Lands::outside) {
                return errf(Kind::integrity, "Paket enthält einen Verweis nach außen: " + path);
            }
        } else if (!S_ISREG(mode)) {
            return errf(Kind::integrity, "Paket enthält eine unzulässige Datei: " + path);
        }
    }
    return {};
}

}  // namespace

Result<std::string> PackageDir(const std::string& dir) {
    auto p = resolved(dir);
    if (!p) return p;
    for (auto marker : kPackageMarkers) {
        struct stat st;
        if (::lstat((*p + "/" + std::string(marker)).c_str(), &st) != 0) {
            return errf(Kind::other, *p + " ist kein VarnokQX3-Paketordner (" + std::string(marker) + " fehlt)");
        }
    }
    if (parentDir(*p) == *p) return errf(Kind::other, "unzulässiger Paketordner");
    return p;
}

Status checkTree(const std::string& root) {
    const std::string r = cleanPath(root);
    auto h = DirHandle::open(r);
    if (!h) return std::unexpected(h.error());
    std::vector<std::string> at;
    return walk(r, *h, at);
}

}  // namespace varnok
