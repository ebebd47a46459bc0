/*
 * Makes a folder private to the current user: ensurePrivateDir creates or accepts it, checks type
 * and owner, then leaves the permission bits to tightenOwnDir.
 */
#include "fs/privatedir.h"

#include <sys/stat.h>

#include <cerrno>

#include "fs/fileinfo.h"
#include "fs/paths.h"
#include "fs/saferoot.h"

namespace varnok {

void tightenOwnDir(const std::string& path, const std::string& name) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (baseName(path) != name || !ownedByMe(st) || (st.st_mode & 0777) == 0700) return;
    (void)chmod(path.c_str(), 0700);
}

Status ensurePrivateDir(const std::string& path) {
    // An existing entry is no error yet: the lstat below judges it, and sees a link itself, not
    // its target.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sysErr("mkdir", path, errno);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return sysErr("lstat", path, errno);
    if (!S_ISDIR(st.st_mode)) return errf(Kind::other, path + " ist kein Ordner");
    // Whoever owns the folder can swap what we put there; only our own will do.
    if (!ownedByMe(st)) return errf(Kind::other, path + " gehört einem anderen Benutzer");
    // The path's own last element always passes the name test.
    tightenOwnDir(path, baseName(path));
    return {};
}

}  // namespace varnok
