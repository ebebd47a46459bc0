/*
 * Brings a release's package to disk and hands it on for reading. FetchPackageTo picks the
 * platform's entry, prepares the folder, clears stale part files and then either reuses the file
 * already there or calls downloadInto. That helper writes, hashes and renames a part file through
 * a single folder handle. VerifiedPackage serves a later reader: it repeats the checks on an open
 * descriptor and keeps that descriptor. The expected size and digest come from the release passed
 * in.
 */
#include "xplat/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "fs/makedirs.h"
#include "fs/freespace.h"
#include "feed/feed.h"
#include "fs/atomic_write.h"
#include "fs/dir_handle.h"
#include "fs/paths.h"
#include "fs/fileinfo.h"
#include "fs/hash.h"
#include "fs/privatedir.h"
#include "fs/saferoot.h"
#include "fs/unique_fd.h"
#include "trust/xplat.h"

namespace varnok {

namespace {

constexpr int64_t kFreeMargin = 67108864;  // 64 MiB beyond the package
constexpr const char* kMismatch =
    "Das geladene Paket stimmt nicht mit der Signatur überein. Es wurde nichts verwendet.";

Result<std::string> downloadInto(Feed& feed, const XplatPackage& pkg, const std::string& folder,
                                 const std::string& name, const std::string& target,
                                 const ByteProgressFn& progress) {
    // A package of 100 MiB needs 164 MiB free, and this is tested before anything is created.
    if (auto st = needFree(folder, static_cast<uint64_t>(pkg.Size + kFreeMargin)); !st) return std::unexpected(st.error());
    // Opened once: the part file is written, checked and renamed in this folder, so a folder on
    // the way replaced meanwhile cannot redirect any of it.
    auto dir = DirHandle::open(cleanPath(folder));
    if (!dir) return std::unexpected(dir.error());
    auto partial = partialName(name);
    if (!partial) return std::unexpected(partial.error());
    const std::string partName = *partial;
    const std::string part = cleanPath(folder + "/" + partName);
    // Once the download has started, each error leaves through here so that no part file stays
    // behind. The result of the removal is dropped, because the first error is the one to report.
    auto fail = [&](UpdErr e) -> Result<std::string> {
        (void)dir->removeAll(partName);
        return std::unexpected(std::move(e));
    };
    const int64_t size = pkg.Size;
    auto got = feed.DownloadPath(pkg.Path, size, *dir, partName, [&](int64_t n) {
        if (progress) progress(n, size);
    });
    if (!got) return fail(got.error());
    // The file is read back from the folder, so the digest covers what was stored and not just
    // what was received. The path in part serves messages only.
    auto written = dir->openRead(partName);
    if (!written) return fail(written.error());
    const auto h = hashFd(written->get(), part);
    if (!h) return fail(h.error());
    if (h->size != size || h->sha256 != pkg.SHA256) {
        return fail(UpdErr{Kind::integrity, kMismatch});
    }
    if (auto r = dir->renameTo(partName, *dir, baseName(target)); !r) {
        // Reported as before, naming the part file only.
        UpdErr e = r.error();
        // Keeps the system's reason from the last ": " onwards and puts the part file's path
        // before it. The message must contain that separator.
        e.msg = "rename " + part + e.msg.substr(e.msg.rfind(": "));
        return fail(std::move(e));
    }
    // Comes after the rename, so that the folder is synced with the final name in it.
    dir->sync();
    return target;
}

}  // namespace

Result<VerifiedPackage> VerifiedPackage::open(const std::string& path, int64_t size, std::string_view sha256) {
    // O_NOFOLLOW makes the open fail when the last path component is a link; links in parent
    // folders are still followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return sysErr("open", path, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return sysErr("fstat", path, errno);
    // A wrong type or size is refused here without hashing the file.
    if (!S_ISREG(st.st_mode) || st.st_size != size) return errf(Kind::integrity, kMismatch);
    const auto h = hashFd(fd.get(), path);
    if (!h) return std::unexpected(h.error());
    // The size is compared again because the file may have changed between fstat and the end of
    // hashing.
    if (h->size != size || h->sha256 != sha256) return errf(Kind::integrity, kMismatch);
    return VerifiedPackage(std::move(fd), path);
}

// Hashing moves the file offset, and duplicated or inherited descriptors share it, so call this
// before each read of the package. The object still owns the descriptor and must outlive its use.
Result<int> VerifiedPackage::fromStart() const {
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return sysErr("seek", path_, errno);
    return fd_.get();
}

Result<std::string> FetchPackageTo(Feed& feed, const XplatRelease& rel, std::string_view platform,
                                   const std::string& dir, bool own, const ByteProgressFn& progress,
                                   const NoteFn& note) {
    const auto entry = rel.Platforms.find(std::string(platform));
    if (entry == rel.Platforms.end()) return errf(Kind::other, "kein Paket für " + std::string(platform));
    const XplatPackage& pkg = entry->second;
    const size_t slash = pkg.Path.rfind('/');
    const std::string name = slash == std::string::npos ? pkg.Path : pkg.Path.substr(slash + 1);
    // The name comes from the release's path and is joined to dir below. The pattern admits no
    // slash, so the target stays inside dir, and the check runs before any folder is made.
    if (!isPackageFileName(name)) return errf(Kind::integrity, "unzulässiger Paketname");

    if (auto st = makeDirs(parentDir(cleanPath(dir))); !st) return std::unexpected(st.error());
    if (auto st = own ? ensurePrivateDir(dir) : makeDirs(dir); !st) return std::unexpected(st.error());

    for (const auto& p : PruneStaleParts(dir, own, std::time(nullptr))) {
        if (note) note("varnok-update cleanup: removed interrupted download " + p + "\n");
    }

    const std::string target = cleanPath(dir + "/" + name);
    struct stat st;
    // lstat also sees a dangling link as something present. Only ENOENT starts a download; other
    // errors are reported.
    if (lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) return sysErr("lstat", target, errno);
        return downloadInto(feed, pkg, dir, name, target, progress);
    }
    // Something is there already: reused only when it is exactly the signed package.
    if (const auto info = isRegular(target); info && info->st_size == pkg.Size) {
        const auto h = hashFile(target);
        // A failed hash is handled like a mismatch: the existing file is neither replaced nor
        // deleted, and the caller gets the error below.
        if (h && h->size == pkg.Size && h->sha256 == pkg.SHA256) return target;
    }
    return errf(Kind::other, "Zieldatei existiert bereits und ist nicht das signierte Paket: " + target);
}

}  // namespace varnok
