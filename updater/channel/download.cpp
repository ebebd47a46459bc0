/*
 * Fetches a release's package for one platform and lets it take its final name only after size and
 * SHA-256 match the release entry. FetchPackageTo checks the name, prepares the folder and reuses
 * a matching file; otherwise downloadInto loads into a partial file, hashes it and renames it.
 * VerifiedPackage later checks a file again and keeps it open, so its user reads from the
 * descriptor that was hashed.
 */
#include "channel/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "fs/makedirs.h"
#include "fs/freespace.h"
#include "feed/feed.h"
#include "fs/atomic_write.h"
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

// Works on the cleaned path: "/srv/pkg" gives "/srv", "/pkg" gives "/", and a bare "pkg" gives
// ".".
std::string parentOf(const std::string& path) {
    const std::string clean = cleanPath(path);
    const size_t slash = clean.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : clean.substr(0, slash);
}

Result<std::string> downloadInto(Feed& feed, const XplatPackage& pkg, const std::string& folder,
                                 const std::string& name, const std::string& target,
                                 const ByteProgressFn& progress) {
    // Asked before the first byte is loaded: a package of 5000000000 bytes needs 5067108864 free.
    if (auto st = needFree(folder, static_cast<uint64_t>(pkg.Size + kFreeMargin)); !st) return std::unexpected(st.error());
    // The partial file lies in the target's own folder, so the rename below stays within one
    // directory.
    const std::string part = cleanPath(folder + "/" + partialName(name));
    // Each failure from here on goes through this helper, which removes the partial file before
    // handing the error on.
    auto fail = [&part](UpdErr e) -> Result<std::string> {
        ::unlink(part.c_str());
        return std::unexpected(std::move(e));
    };
    const int64_t size = pkg.Size;
    auto got = feed.DownloadPath(pkg.Path, size, part, [&](int64_t n) {
        if (progress) progress(n, size);
    });
    if (!got) return fail(got.error());
    const auto h = hashFile(part);
    if (!h) return fail(h.error());
    if (h->size != size || h->sha256 != pkg.SHA256) {
        return fail(UpdErr{Kind::integrity, kMismatch});
    }
    // The hash check has to come first, since this step gives the file the name under which
    // callers use it. errno is read into the error before the helper's unlink can change it.
    if (::rename(part.c_str(), target.c_str()) != 0) return fail(sysErr("rename", part, errno).error());
    syncDir(folder);
    return target;
}

}  // namespace

Result<VerifiedPackage> VerifiedPackage::open(const std::string& path, int64_t size, std::string_view sha256) {
    // O_NOFOLLOW makes the open fail when the last path component is a link. All further checks
    // use this descriptor, so exchanging the path afterwards does not change which file is
    // examined.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return sysErr("open", path, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return sysErr("fstat", path, errno);
    // The cheap check of type and size comes before hashing; the size is compared again with the
    // bytes actually hashed.
    if (!S_ISREG(st.st_mode) || st.st_size != size) return errf(Kind::integrity, kMismatch);
    const auto h = hashFd(fd.get(), path);
    if (!h) return std::unexpected(h.error());
    if (h->size != size || h->sha256 != sha256) return errf(Kind::integrity, kMismatch);
    return VerifiedPackage(std::move(fd), path);
}

// Rewinds the descriptor, since an earlier read may have moved its offset. The descriptor stays
// owned by this object, so callers must neither close it nor keep it longer than the object.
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
    // Only the last path component is kept, and it must pass isPackageFileName before it becomes
    // part of a local path.
    const std::string name = slash == std::string::npos ? pkg.Path : pkg.Path.substr(slash + 1);
    if (!isPackageFileName(name)) return errf(Kind::integrity, "unzulässiger Paketname");

    if (auto st = makeDirs(parentOf(dir)); !st) return std::unexpected(st.error());
    // Only the package folder itself is made private, and only when the program manages it;
    // parents are created as ordinary folders.
    if (auto st = own ? ensurePrivateDir(dir) : makeDirs(dir); !st) return std::unexpected(st.error());

    for (const auto& p : PruneStaleParts(dir, own, std::time(nullptr))) {
        if (note) note("varnok-update cleanup: removed interrupted download " + p + "\n");
    }

    const std::string target = cleanPath(dir + "/" + name);
    struct stat st;
    // lstat also finds a dangling link, so anything holding the name counts as present. Only
    // ENOENT starts a download.
    if (lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) return sysErr("lstat", target, errno);
        return downloadInto(feed, pkg, dir, name, target, progress);
    }
    // Something is there already: reused only when it is exactly the signed package.
    if (const auto info = isRegular(target); info && info->st_size == pkg.Size) {
        const auto h = hashFile(target);
        if (h && h->size == pkg.Size && h->sha256 == pkg.SHA256) return target;
    }
    // A differing file is never overwritten; the caller gets an error and the file stays as it
    // was.
    return errf(Kind::other, "Zieldatei existiert bereits und ist nicht das signierte Paket: " + target);
}

}  // namespace varnok
