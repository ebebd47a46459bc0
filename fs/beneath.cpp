/*
 * Opens a folder given by a path that starts with root, walking from a descriptor of root one name
 * at a time so that a symbolic link at any step below root is refused. Missing folders are made on
 * the way if create is set. The overload without a descriptor opens root first, and there a link
 * is followed.
 */
#include "fs/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace varnok {

Result<UniqueFd> openDirBeneath(int rootFd, const std::string& root, const std::string& dir, bool create) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    std::string_view rel;
    if (dir != root) {
        // The added slash matters: with root "/a/b", the folder "/a/bc" is refused.
        if (!dir.starts_with(root + "/")) return errf(Kind::integrity, "Pfad verlässt den Clientordner");
        rel = std::string_view(dir).substr(root.size() + 1);
    }
    // Duplicated so that the caller keeps rootFd; if dir equals root, this copy is the result.
    UniqueFd at(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!at) return sysErr("open", root, errno);
    std::string walked = root;
    while (!rel.empty()) {
        const size_t slash = rel.find('/');
        const std::string name(rel.substr(0, slash));
        rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
        // Doubled slashes and "." are skipped: "x//./y" walks x, then y.
        if (name.empty() || name == ".") continue;
        walked += "/" + name;
        // Opened first: in an update the folder is nearly always there already.
        UniqueFd next(::openat(at.get(), name.c_str(), kFlags));
        if (!next && errno == ENOENT && create) {
            // EEXIST means someone else made the entry in between; the openat below still judges
            // whether it is a folder.
            if (::mkdirat(at.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return sysErr("mkdir", walked, errno);
            next = UniqueFd(::openat(at.get(), name.c_str(), kFlags));
        }
        if (!next) {
            if (errno == ELOOP) return errf(Kind::integrity, "Verknüpfungen sind im Clientpfad nicht erlaubt: " + walked);
            return sysErr("open", walked, errno);
        }
        at = std::move(next);
    }
    return at;
}

Result<UniqueFd> openDirBeneath(const std::string& root, const std::string& dir, bool create) {
    UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) return sysErr("open", root, errno);
    return openDirBeneath(rootFd.get(), root, dir, create);
}

}  // namespace varnok
