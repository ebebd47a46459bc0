#include "fs/own_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fs/listing.h"
#include "fs/saferoot.h"
#include "fs/unique_fd.h"

namespace varnok {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Status linkInFolder(const std::string& entry) {
    return errf(Kind::integrity, "Verknüpfung im Arbeitsordner: " + entry);
}

// Removes everything below the open folder dir (named path in messages), depth first in name
// order. Every step goes through a descriptor and never follows a link, so an entry swapped for
// a link meanwhile stops the removal instead of leading it out of the tree.
Status removeContent(int dir, const std::string& path) {
    const int listFd = ::openat(dir, ".", kDirFlags);
    if (listFd < 0) return sysErr("open", path, errno);
    auto names = listOpenDir(listFd, path);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        const std::string entry = path + "/" + name;
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("lstat", entry, errno);
        if (S_ISLNK(st.st_mode)) return linkInFolder(entry);
        if (S_ISDIR(st.st_mode)) {
            const UniqueFd sub(::openat(dir, name.c_str(), kDirFlags));
            if (!sub) return errno == ELOOP || errno == ENOTDIR ? linkInFolder(entry) : sysErr("open", entry, errno);
            if (auto r = removeContent(sub.get(), entry); !r) return r;
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return sysErr("remove", entry, errno);
        } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
            return sysErr("remove", entry, errno);
        }
    }
    return {};
}

}  // namespace

Status RemoveOwnTree(const std::string& root, const std::string& folder) {
    if (auto c = check(root, folder); !c) return c;
    auto absRoot = absPath(root);
    auto absFolder = absPath(folder);
    if (!absRoot || !absFolder) return sysErr("open", folder, ENOENT);
    if (*absFolder == *absRoot) return errf(Kind::integrity, "Pfad verlässt den Clientordner");

    // Walk from the root to the folder one element at a time, never through a link.
    UniqueFd parent(::open(absRoot->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return sysErr("open", folder, errno);
    std::vector<std::string> parts;
    for (size_t at = absRoot->size() + 1; at <= absFolder->size();) {
        const size_t slash = absFolder->find('/', at);
        const size_t end = slash == std::string::npos ? absFolder->size() : slash;
        parts.push_back(absFolder->substr(at, end - at));
        at = end + 1;
    }
    std::string walked = *absRoot;
    UniqueFd current;
    for (size_t i = 0; i < parts.size(); ++i) {
        walked += "/" + parts[i];
        UniqueFd next(::openat(parent.get(), parts[i].c_str(), kDirFlags));
        if (!next) {
            if (errno == ELOOP) return errf(Kind::integrity, "Verknüpfungen sind im Clientpfad nicht erlaubt: " + walked);
            return sysErr("open", folder, errno);
        }
        if (i + 1 < parts.size()) {
            parent = std::move(next);
        } else {
            current = std::move(next);
        }
    }
    if (auto r = removeContent(current.get(), folder); !r) return r;
    if (::unlinkat(parent.get(), parts.back().c_str(), AT_REMOVEDIR) != 0) return sysErr("remove", folder, errno);
    return {};
}

}  // namespace varnok
