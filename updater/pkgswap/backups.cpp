/*
 * Finds, moves and deletes the folders that swaps leave of earlier packages. resolveBackup turns
 * the last-swap record into a path on disk, storeBackup and bringBackupHome rename the copy and
 * then rewrite the record, and ConfirmStart clears up once a package runs. Because the record is
 * written after the rename it can lag behind, so the lookup tries the places a copy may have been
 * moved to as well as the recorded path. Package copies are deleted through removePackageCopy
 * alone, which compares device and inode again before it removes anything.
 */
#include "pkgswap/backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fs/atomic_write.h"
#include "fs/dir_handle.h"
#include "fs/paths.h"
#include "fs/fileinfo.h"
#include "fs/unique_fd.h"
#include "fs/privatedir.h"
#include "fs/saferoot.h"
#include "pkgswap/names.h"
#include "pkgswap/package_dir.h"
#include "pkgswap/swap.h"
#include "trust/xplat.h"

namespace varnok {

using namespace pkgswap;

namespace {

// Does not follow a link at p itself; nullopt stands for any failure, not just a missing entry.
std::optional<struct stat> lstatOf(const std::string& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st;
}

bool realDir(const std::string& p) {
    auto st = lstatOf(p);
    return st && S_ISDIR(st->st_mode);
}

// The folders of from and to, opened once, so that the look at the free name and the move
// happen in the same two folders.
struct MoveDirs {
    Result<DirHandle> from;
    Result<DirHandle> to;
    // Both folders are opened even if the first fails; from and to may be dereferenced only after
    // error() has returned success.
    MoveDirs(const std::string& fromPath, const std::string& toPath)
        : from(DirHandle::open(parentDir(fromPath))), to(DirHandle::open(parentDir(toPath))) {}
    Status error() const {
        if (!from) return std::unexpected(from.error());
        if (!to) return std::unexpected(to.error());
        return {};
    }
};

// Moves a folder to a free name and flushes both folders; false when anything is in the way or
// the rename fails.
bool moveTo(Ops& ops, const std::string& from, const std::string& to) {
    MoveDirs dirs(from, to);
    if (!dirs.error()) return false;
    auto there = dirs.to->entry(baseName(to));
    // A look that fails counts as occupied, so the rename is tried only on a name seen to be free.
    if (!there || *there) return false;
    if (!ops.rename(*dirs.from, baseName(from), *dirs.to, baseName(to))) return false;
    dirs.from->sync();
    dirs.to->sync();
    return true;
}

// Whether dir (as lstat saw it) is the data folder or one of its ancestors. Judged by identity,
// walking up from the data folder itself, so every spelling of it (links, "..") counts. A data
// folder that does not exist yet is judged by the nearest folder of its path that does; the path
// is shortened as text only, never cleaned, so "link/.." keeps meaning what the kernel makes of it.
Result<bool> holdsDataDir(const struct stat& dir, const std::string& dataDir) {
    std::string p = dataDir;
    UniqueFd cur(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Only a missing path part leads on to the next shorter path; another error, such as denied
    // access, is returned, and the caller then refuses to delete. With b missing, "/d/a/b/"
    // becomes "/d/a"; likewise "/d" becomes "/" and a bare "d" becomes ".".
    while (!cur && (errno == ENOENT || errno == ENOTDIR) && p != "/" && p != ".") {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        const size_t slash = p.rfind('/');
        p = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
        cur.reset(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!cur) return sysErr("open", p, errno);
    struct stat at;
    if (::fstat(cur.get(), &at) != 0) return sysErr("fstat", p, errno);
    // The starting folder is compared before its parents, so dir being the data folder itself
    // counts as holding it.
    while (true) {
        if (at.st_dev == dir.st_dev && at.st_ino == dir.st_ino) return true;
        UniqueFd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat upAt;
        if (!up || ::fstat(up.get(), &upAt) != 0) return sysErr("open", p + "/..", errno);
        if (upAt.st_dev == at.st_dev && upAt.st_ino == at.st_ino) return false;  // reached the root
        cur = std::move(up);
        at = upAt;
    }
}

// Deletes every own copy of the package in folder except the spared one; results are appended.
void sweep(Ops& ops, const std::string& folder, const std::string& pkg, const std::string& spared, bool skipHidden,
           const std::string& dataDir, ConfirmResult& out) {
    auto h = DirHandle::open(folder);
    if (!h) return;
    auto names = h->names();
    if (!names) return;
    const std::string pkgName = baseName(pkg);
    for (const auto& n : *names) {
        if (skipHidden && n.starts_with(".")) continue;
        if (!ownBackupName(n, pkgName)) continue;
        const std::string p = join(folder, n);
        if (p == pkg || p == spared) continue;
        if (auto r = removePackageCopy(ops, p, dataDir); r) {
            out.removed.push_back({p, ""});
        } else {
            out.kept.push_back({p, r.error().msg});
        }
    }
}

}  // namespace

std::optional<std::string> ownBackupName(std::string_view entry, std::string_view pkgName) {
    auto c = splitCopyName(entry);
    if (!c || c->package != pkgName) return std::nullopt;
    return std::string(entry.substr(c->hidden ? 1 : 0));
}

std::vector<std::string> backupPlaces(const XplatState& st, const SwapRecord& rec) {
    const std::string pkg = cleanPath(rec.Package);
    const std::string oldBase = baseName(rec.Old);
    // With Package "/g/P" and Old ending in "/.P.old-1", n is "P.old-1" and the places are
    // "/g/P.old-1", "P.old-1" in the store and "/g/.P.old-1". bringBackupHome relies on home being
    // the first.
    std::string n = ownBackupName(oldBase, baseName(pkg)).value_or(oldBase);
    if (n.starts_with(".")) n.erase(0, 1);
    const std::string parent = parentDir(pkg);
    return {join(parent, n), join(st.storeDir(), n), join(parent, "." + n)};
}

std::optional<std::string> resolveBackup(const XplatState& st, const SwapRecord& rec) {
    // ConfirmStart deletes what this returns, so a record whose Old is not named like a copy of
    // its own package yields nothing.
    if (!ownBackupName(baseName(rec.Old), baseName(cleanPath(rec.Package)))) return std::nullopt;
    std::vector<std::string> candidates{cleanPath(rec.Old)};
    for (auto& p : backupPlaces(st, rec)) candidates.push_back(std::move(p));
    for (const auto& c : candidates) {
        if (realDir(c) && PackageDir(c)) return c;
    }
    return std::nullopt;
}

std::string storeBackup(Ops& ops, const XplatState& st, const std::string& pkg, const std::string& copy) {
    auto rec = readRecord(st);
    // pkg and copy are compared as given with the cleaned paths of the record, so a caller must
    // pass them in cleaned form or the copy stays where it is.
    if (!rec || cleanPath(rec->Package) != pkg || cleanPath(rec->Old) != copy) return copy;
    auto info = lstatOf(copy);
    if (!info || !S_ISDIR(info->st_mode) || !ownedByMe(*info)) return copy;

    const std::string base = baseName(copy);
    std::string n = ownBackupName(base, baseName(pkg)).value_or(base);
    if (n.starts_with(".")) n.erase(0, 1);
    // The record follows the rename. If writing it fails the move still counts, because
    // resolveBackup looks for the same name in each place.
    auto moved = [&](const std::string& to) {
        if (!moveTo(ops, copy, to)) return false;
        SwapRecord r = *rec;
        r.Old = to;
        (void)writeRecord(st, r);
        return true;
    };
    if (ensurePrivateDir(st.storeDir())) {
        // An entry called base survives this pruning. If that is also the name to move to, moveTo
        // refuses it and the hidden place is tried next.
        pruneStore(ops, st, base);
        const std::string to = join(st.storeDir(), n);
        if (moved(to)) return to;
    }
    // A rename cannot cross file systems; the hidden place shares the package's parent folder, so
    // it can work where the store is out of reach.
    const std::string hidden = join(parentDir(pkg), "." + n);
    if (moved(hidden)) return hidden;
    return copy;
}

std::vector<std::string> pruneStore(Ops& ops, const XplatState& st, const std::string& keepName) {
    std::vector<std::string> removed;
    auto h = DirHandle::open(st.storeDir());
    if (!h) return removed;
    auto names = h->names();
    if (!names) return removed;
    for (const auto& n : *names) {
        auto c = splitCopyName(n);
        // Unlike sweep, this is not limited to one package: a visible name that splitCopyName
        // accepts is enough. Copies that could not be deleted are simply absent from the result.
        if (n == keepName || !c || c->hidden) continue;
        const std::string p = join(st.storeDir(), n);
        if (removePackageCopy(ops, p, "")) removed.push_back(p);
    }
    return removed;
}

Status bringBackupHome(Ops& ops, const XplatState& st, const SwapRecord& rec) {
    auto found = resolveBackup(st, rec);
    // Having no copy to bring back is a success, and the record stays as it was.
    if (!found) return {};
    const std::string home = backupPlaces(st, rec)[0];
    if (*found != home) {
        MoveDirs dirs(*found, home);
        auto moved = dirs.error();
        if (moved) {
            auto there = dirs.to->entry(baseName(home));
            if (!there || *there) return errf(Kind::other, "Ablageordner existiert bereits: " + home);
            moved = ops.rename(*dirs.from, baseName(*found), *dirs.to, baseName(home));
        }
        if (!moved) return errf(Kind::other, "Früheres Paket kann nicht zurückgeholt werden: " + moved.error().msg);
        dirs.from->sync();
        dirs.to->sync();
    }
    // Written even when the copy was already at home, since the record may still name another
    // place.
    SwapRecord r = rec;
    r.Old = home;
    return writeRecord(st, r);
}

Status discardFolder(Ops& ops, const XplatState& st, const std::string& path) {
    const std::string d = cleanPath(path);
    if (ensurePrivateDir(st.storeDir())) {
        // Moving first frees the name beside the package, so a deletion that fails or stops
        // halfway leaves its remains in the store.
        const std::string to = join(st.storeDir(), baseName(d));
        if (moveTo(ops, d, to)) return removePackageCopy(ops, to, "");
    }
    return removePackageCopy(ops, d, "");
}

Status removePackageCopy(Ops& ops, const std::string& path, const std::string& dataDir) {
    const std::string d = cleanPath(path);
    // The identity taken here is the one that the later look and the removal itself must match.
    struct stat first;
    if (::lstat(d.c_str(), &first) != 0) return sysErr("lstat", d, errno);
    if (!S_ISDIR(first.st_mode) || !ownedByMe(first)) {
        return errf(Kind::other, d + " ist kein eigener Paketordner; nichts gelöscht");
    }
    if (!PackageDir(d)) return errf(Kind::other, d + " ist kein vollständiger Paketordner; nichts gelöscht");

    auto self = DirHandle::open(d);
    if (!self) return std::unexpected(self.error());
    auto names = self->names();
    if (!names) return std::unexpected(names.error());
    std::vector<std::string> foreign;
    for (const auto& n : *names) {
        // Only the top level is compared; one unknown name there is enough to keep the whole
        // folder.
        if (std::find(kPackageEntries.begin(), kPackageEntries.end(), n) == kPackageEntries.end()) {
            foreign.push_back(n);
        }
    }
    if (!foreign.empty()) {
        std::string list;
        for (const auto& n : foreign) list += (list.empty() ? "" : ", ") + n;
        return errf(Kind::other, d + " enthält Einträge, die nicht zum Paket gehören (" + list + "); nichts gelöscht");
    }
    if (!dataDir.empty()) {
        auto held = holdsDataDir(first, dataDir);
        // Not being able to tell where the data folder lies counts as a refusal, the same as
        // finding it inside.
        if (!held) return errf(Kind::other, d + ": Datenordner nicht prüfbar (" + held.error().msg + "); nichts gelöscht");
        if (*held) return errf(Kind::other, d + " enthält den Datenordner; nichts gelöscht");
    }
    ops.checked("copy-checked", d);

    const std::string replaced = d + " wurde während der Prüfung ersetzt; nichts gelöscht";
    // The checks above take time and went by path, so the name is looked up again in its opened
    // parent. The same device and inode go to removeTreeOf, whose false result is reported as a
    // replaced folder too.
    auto parent = DirHandle::open(parentDir(d));
    if (!parent) return std::unexpected(parent.error());
    auto now = parent->entry(baseName(d));
    if (!now) return std::unexpected(now.error());
    if (!*now || !S_ISDIR((*now)->st_mode) || (*now)->st_dev != first.st_dev || (*now)->st_ino != first.st_ino) {
        return errf(Kind::other, replaced);
    }
    auto gone = parent->removeTreeOf(baseName(d), first.st_dev, first.st_ino);
    if (!gone) return std::unexpected(gone.error());
    if (!*gone) return errf(Kind::other, replaced);
    return {};
}

ConfirmResult ConfirmStart(Ops& ops, const XplatState& st, const std::string& pkgDir, std::string_view version,
                           const std::string& dataDir) {
    ConfirmResult out;
    // While a journal is there, a swap or rollback may still need the folders that the cleanup
    // would delete.
    if (journalPending(st)) {
        out.kept.push_back({st.path(kJournalFile), "Tauschvermerk offen; nichts verändert"});
        return out;
    }
    const std::string pkg = cleanPath(pkgDir);
    const std::string core = CoreVersion(version);
    std::string spared;
    if (auto rec = readRecord(st); rec && cleanPath(rec->Package) == pkg) {
        if (auto copy = resolveBackup(st, *rec)) {
            // After a swap from 1.2 to 1.3, a running 1.3 deletes the 1.2 copy; if 1.2 runs
            // instead, the copy is spared and its record stays.
            if (core == rec->To) {
                if (auto r = removePackageCopy(ops, *copy, dataDir); r) {
                    out.removed.push_back({*copy, ""});
                } else {
                    out.kept.push_back({*copy, r.error().msg});
                    // Keeps the sweeps below from trying the same copy again and reporting it
                    // twice.
                    spared = *copy;
                }
            } else {
                spared = *copy;
            }
        }
        // The record goes only when no copy is left that it could lead to, whether just deleted or
        // not found.
        if (spared.empty() && core == rec->To) ::unlink(st.path(kRecordFile).c_str());
    }
    removeEmptyUnpackFolders(parentDir(pkg));
    // Hidden names are included here because the hidden place lies beside the package;
    // backupPlaces names none in the store, so the second sweep skips them.
    sweep(ops, parentDir(pkg), pkg, spared, false, dataDir, out);
    sweep(ops, st.storeDir(), pkg, spared, true, dataDir, out);
    return out;
}

}  // namespace varnok
