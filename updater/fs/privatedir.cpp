#include "updater/fs/privatedir.h"

#include <sys/stat.h>

#include <cerrno>

#include "updater/fs/fileinfo.h"
#include "updater/fs/saferoot.h"

namespace varnok {

namespace {

// Last element of a path, as Go's filepath.Base.
std::string baseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) return ".";
    if (p == "/") return "/";
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

void tightenOwnDir(const std::string& path, const std::string& name) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (baseName(path) != name || !ownedByMe(st) || (st.st_mode & 0777) == 0700) return;
    (void)chmod(path.c_str(), 0700);
}

Status ensurePrivateDir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sysErr("mkdir", path, errno);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return sysErr("lstat", path, errno);
    if (!S_ISDIR(st.st_mode)) return errf(Kind::other, path + " ist kein Ordner");
    // Whoever owns the folder can swap what we put there; only our own will do.
    if (!ownedByMe(st)) return errf(Kind::other, path + " gehört einem anderen Benutzer");
    tightenOwnDir(path, baseName(path));
    return {};
}

}  // namespace varnok
