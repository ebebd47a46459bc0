/*
 * Finds out what a path or stat record stands for: a regular file, a folder, its owner or its
 * identity. A link in the last part of a path is judged as a link and not followed.
 */
#include "fs/fileinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fs/dir_handle.h"
#include "fs/paths.h"

namespace varnok {

// A missing path, a failed lstat and another file type all give the same empty result.
std::optional<struct stat> isRegular(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st;
}

Result<UniqueFd> openRegular(const std::string& path, struct stat* info) {
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO. The type is checked
    // afterwards on the descriptor, so the file judged is the file returned.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) return sysErr("open", path, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return sysErr("fstat", path, errno);
    if (!S_ISREG(st.st_mode)) return plainErr(path + " ist keine normale Datei");
    // Filled in only on success.
    if (info) *info = st;
    return fd;
}

bool ownedByMe(const struct stat& info) { return info.st_uid == getuid(); }

// Both numbers are needed, as inode numbers repeat across file systems.
std::optional<FileID> fileID(const struct stat& info) {
    return FileID{uint64_t(info.st_dev), uint64_t(info.st_ino)};
}

// Empty only if nothing is there; a link to a folder is an error.
Result<std::optional<FileID>> dirID(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<FileID>{};
        return sysErr("lstat", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) return plainErr(path + " ist kein normaler Ordner");
    return fileID(st);
}

Result<std::optional<FileID>> dirID(const DirHandle& dir, const std::string& name) {
    auto st = dir.entry(name);
    if (!st) return std::unexpected(st.error());
    if (!*st) return std::optional<FileID>{};
    if (!S_ISDIR((*st)->st_mode)) return plainErr(join(dir.path(), name) + " ist kein normaler Ordner");
    return fileID(**st);
}

std::optional<struct stat> lookAt(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

}  // namespace varnok
