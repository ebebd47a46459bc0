#include "pkgswap/package_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "fs/saferoot.h"
#include "dir_handle.h"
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

bool inside(const std::string& root, const std::string& p) {
    return p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/');
}

Status walk(const std::string& root, const DirHandle& dir) {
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
            if (auto r = walk(root, *sub); !r) return r;
        } else if (S_ISLNK(mode)) {
            auto link = dir.readLink(n);
            if (!link) return std::unexpected(link.error());
            const std::string& target = *link;
            if (!target.empty() && target[0] == '/') {
                return errf(Kind::integrity, "Paket enthält einen absoluten Verweis: " + path);
            }
            if (!inside(root, joinPath(dir.path(), target))) {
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
    if (dirName(*p) == *p) return errf(Kind::other, "unzulässiger Paketordner");
    return p;
}

Status checkTree(const std::string& root) {
    const std::string r = cleanPath(root);
    auto h = DirHandle::open(r);
    if (!h) return std::unexpected(h.error());
    return walk(r, *h);
}

}  // namespace varnok
