/*
 * Replaces files through a temporary file and a rename, so a reader opening the path finds either
 * the old or the new content whole, and also creates new files whose flush is left to syncFile or
 * syncFiles. AtomicWrite checks the path against root both at the start and just before the
 * rename; replaceFile has no such check but reports a failed folder flush.
 */
#include "fs/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "fs/paths.h"
#include "fs/random.h"
#include "fs/saferoot.h"
#include "fs/unique_fd.h"
#include "fs/write_full.h"

namespace varnok {

namespace {

// The folder to flush after a rename into it.
std::string folderOf(const std::string& path) {
    auto abs = absPath(path);
    return parentDir(abs ? *abs : path);
}

// Writes everything, then fsync and close; the first error wins, the descriptor is always closed.
Status writeAll(UniqueFd fd, const std::string& name, std::string_view bytes) {
    Status res = writeFull(fd.get(), bytes, name);
    if (res && fsync(fd.get()) != 0) res = sysErr("sync", name, errno);
    // release() gives up ownership first, so the destructor of fd does not close the same number
    // again.
    if (close(fd.release()) != 0 && res) res = sysErr("close", name, errno);
    return res;
}

// Everything up to the folder flush: the complete temporary file, then beforeRename (which may
// refuse), then the rename onto path. The temporary file never outlives a failure seen here.
Status writeAndRename(const std::string& path, std::string_view bytes, const std::function<Status()>& beforeRename) {
    auto suffix = randomHex(16);
    if (!suffix) return std::unexpected(suffix.error());
    // Placed beside the target because rename cannot cross file systems.
    const std::string tmp = path + ".new-" + *suffix;
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return sysErr("open", tmp, errno);
    // The data must reach the disk before the rename, or a crash could leave path naming an
    // incomplete file.
    Status res = writeAll(std::move(fd), tmp, bytes);
    if (res && beforeRename) res = beforeRename();
    if (res && rename(tmp.c_str(), path.c_str()) != 0) res = sysErr("rename", tmp + " " + path, errno);
    if (!res) unlink(tmp.c_str());
    return res;
}

}  // namespace

Status flushDir(const std::string& folder) {
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return sysErr("open", folder, errno);
    if (fsync(fd.get()) != 0) return sysErr("sync", folder, errno);
    return {};
}

void syncDir(const std::string& folder) { (void)flushDir(folder); }

// Does not flush. An existing path is an error and stays untouched, since the unlink is reached
// only once this call has created the file.
Status writeNewFile(const std::string& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return sysErr("open", path, errno);
    Status res = writeFull(fd.get(), bytes, path);
    if (::close(fd.release()) != 0 && res) res = sysErr("close", path, errno);
    if (!res) ::unlink(path.c_str());
    return res;
}

Status syncFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return sysErr("open", path, errno);
#ifdef __linux__
    // fdatasync leaves out metadata not needed to read the data back, such as the modification
    // time.
    if (::fdatasync(fd.get()) != 0) return sysErr("sync", path, errno);
#else
    if (::fsync(fd.get()) != 0) return sysErr("sync", path, errno);
#endif
    return {};
}

Status syncFiles(const std::string& folder, const std::vector<std::string>& names) {
#ifdef __linux__
    (void)names;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sysErr("open", folder, errno);
    // One call flushes the whole file system that holds folder, so the names are not needed here.
    const int rc = ::syncfs(fd);
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return sysErr("sync", folder, err);
#else
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return sysErr("open", path, errno);
        const int rc = ::fsync(fd);
        const int err = errno;
        ::close(fd);
        if (rc != 0) return sysErr("sync", path, err);
    }
#endif
    // Syncing a file does not by itself make its name durable; that entry belongs to the folder.
    return flushDir(folder);
}

Status AtomicWrite(const std::string& root, const std::string& path, std::string_view bytes) {
    if (auto c = check(root, path); !c) return c;
    // The folder may have changed while the temporary file was written.
    if (auto w = writeAndRename(path, bytes, [&] { return check(root, path); }); !w) return w;
    // The rename has already happened, so a failed flush is not reported as a failed write.
    syncDir(folderOf(path));
    return {};
}

Status replaceFile(const std::string& path, std::string_view bytes) {
    if (auto w = writeAndRename(path, bytes, {}); !w) return w;
    // An error from here comes after the rename: path already holds the new bytes.
    return flushDir(folderOf(path));
}

}  // namespace varnok
