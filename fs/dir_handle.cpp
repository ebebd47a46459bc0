/*
 * Works on the entries of an open folder through its descriptor, so renaming or replacing the
 * folder's path does not redirect later calls. sub opens a child folder as a handle of its own,
 * which is how removeAll descends. The removing methods differ in what they demand first:
 * removeAll takes what it finds, removeOwnDir wants a folder of the current user, and removeTreeOf
 * wants one exact device and inode.
 */
#include "fs/dir_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "fs/fileinfo.h"
#include "fs/listing.h"

namespace varnok {

namespace {
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
}

// Only the last part of path may not be a link; links in earlier parts are still followed.
Result<DirHandle> DirHandle::open(const std::string& path) {
    const int fd = ::open(path.c_str(), kDirFlags);
    if (fd < 0) return sysErr("open", path, errno);
    return DirHandle(fd, path);
}

Result<struct stat> DirHandle::self() const {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return sysErr("fstat", path_, errno);
    return st;
}

// Three outcomes: an error, an empty optional if the name does not exist, or the entry's data,
// which for a link describes the link itself.
Result<std::optional<struct stat>> DirHandle::entry(const std::string& name) const {
    struct stat st;
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<struct stat>{};
        return sysErr("lstat", child(name), errno);
    }
    return std::optional<struct stat>(st);
}

Result<DirHandle> DirHandle::sub(const std::string& name) const {
    const int fd = ::openat(fd_.get(), name.c_str(), kDirFlags);
    if (fd < 0) return sysErr("openat", child(name), errno);
    return DirHandle(fd, child(name));
}

Result<std::string> DirHandle::readLink(const std::string& name) const {
    std::string target(PATH_MAX, '\0');
    const ssize_t len = ::readlinkat(fd_.get(), name.c_str(), target.data(), target.size());
    if (len < 0) return sysErr("readlink", child(name), errno);
    // readlinkat adds no terminating null, so the returned length alone marks the end of the
    // target.
    target.resize(size_t(len));
    return target;
}

Result<std::vector<std::string>> DirHandle::names() const {
    // A fresh descriptor for the listing, so the handle's own offset never matters.
    const int fd = ::openat(fd_.get(), ".", kDirFlags);
    if (fd < 0) return sysErr("open", path_, errno);
    return listOpenDir(fd, path_);
}

// An entry that is missing, or vanishes before the unlink, counts as removed. A link to a folder
// is not a directory to entry, so the link goes and its target stays. The first error stops the
// work and leaves the remaining entries in place.
Status DirHandle::removeAll(const std::string& name) const {
    auto st = entry(name);
    if (!st) return std::unexpected(st.error());
    if (!*st) return {};
    if (S_ISDIR((*st)->st_mode)) {
        auto sd = sub(name);
        if (!sd) return std::unexpected(sd.error());
        auto list = sd->names();
        if (!list) return std::unexpected(list.error());
        for (const auto& n : *list) {
            if (auto r = sd->removeAll(n); !r) return r;
        }
        return removeDir(name);
    }
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) return sysErr("unlinkat", child(name), errno);
    return {};
}

// Removes an empty folder only; one with entries gives an error.
Status DirHandle::removeDir(const std::string& name) const {
    if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return sysErr("unlinkat", child(name), errno);
    }
    return {};
}

// True means the folder is gone, whether removed now or absent before; false means it belongs to
// another user and was left alone. A folder that still has entries is an error.
Result<bool> DirHandle::removeOwnDir(const std::string& name) const {
    if (auto r = plainName("openat", child(name), name); !r) return std::unexpected(r.error());
    // Kept open until the return, so the inode number cannot be reused for another folder while it
    // is compared.
    const UniqueFd d(::openat(fd_.get(), name.c_str(), kDirFlags));
    if (!d) {
        if (errno == ENOENT) return true;
        return sysErr("openat", child(name), errno);
    }
    struct stat opened;
    if (::fstat(d.get(), &opened) != 0) return sysErr("fstat", child(name), errno);
    if (!ownedByMe(opened)) return false;
    // The owner was read through d, but removal goes by name, so the name must still lead to the
    // same folder.
    auto now = entry(name);
    if (!now) return std::unexpected(now.error());
    if (!*now || (*now)->st_dev != opened.st_dev || (*now)->st_ino != opened.st_ino) {
        return plainErr(child(name) + " wurde während der Prüfung ersetzt");
    }
    if (auto r = removeDir(name); !r) return std::unexpected(r.error());
    return true;
}

// Deletes the contents through d, so even if name is replaced meanwhile, the folder being emptied
// is the one that matched dev and ino. A false result means name did not lead to that folder, at
// the start or at the end.
Result<bool> DirHandle::removeTreeOf(const std::string& name, dev_t dev, ino_t ino) const {
    auto same = [&](const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino; };
    const int fd = ::openat(fd_.get(), name.c_str(), kDirFlags);
    if (fd < 0) {
        // With these flags a link or a plain file can show up as ELOOP or ENOTDIR; neither can be
        // the wanted folder.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return false;
        return sysErr("openat", child(name), errno);
    }
    DirHandle d(fd, child(name));
    auto self = d.self();
    if (!self) return std::unexpected(self.error());
    if (!same(*self)) return false;
    auto list = d.names();
    if (!list) return std::unexpected(list.error());
    for (const auto& n : *list) {
        if (auto r = d.removeAll(n); !r) return std::unexpected(r.error());
    }
    auto now = entry(name);
    if (!now) return std::unexpected(now.error());
    // The contents are already gone at this point, but whatever now bears the name is left alone.
    if (!*now || !same(**now)) return false;
    if (auto r = removeDir(name); !r) return std::unexpected(r.error());
    return true;
}

// Accepts a single path component: "a/b" or ".." would lead the calls out of this folder, so they
// fail with EINVAL before any system call.
Status DirHandle::plainName(const std::string& op, const std::string& shown, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return sysErr(op, shown, EINVAL);
    }
    return {};
}

Status DirHandle::renameTo(const std::string& name, const DirHandle& to, const std::string& toName) const {
    const std::string shown = child(name) + " " + to.child(toName);
    if (auto r = plainName("rename", shown, name); !r) return r;
    if (auto r = plainName("rename", shown, toName); !r) return r;
    // An existing file called toName is replaced without notice, as rename does.
    if (::renameat(fd_.get(), name.c_str(), to.fd_.get(), toName.c_str()) != 0) return sysErr("rename", shown, errno);
    return {};
}

Result<UniqueFd> DirHandle::createFile(const std::string& name, mode_t mode) const {
    if (auto r = plainName("open", child(name), name); !r) return std::unexpected(r.error());
    // O_EXCL makes any existing entry an error, even a dangling link; mode is still reduced by the
    // umask.
    UniqueFd fd(::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return sysErr("open", child(name), errno);
    return fd;
}

Result<UniqueFd> DirHandle::openRead(const std::string& name) const {
    if (auto r = plainName("open", child(name), name); !r) return std::unexpected(r.error());
    // Non-blocking, and judged through the descriptor: a FIFO or a device gives an error, not a wait.
    UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return sysErr("open", child(name), errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return sysErr("fstat", child(name), errno);
    if (!S_ISREG(st.st_mode)) return plainErr(child(name) + " ist keine normale Datei");
    return fd;
}

// Best effort: a failed flush is not reported to the caller.
void DirHandle::sync() const { (void)::fsync(fd_.get()); }

}  // namespace varnok
