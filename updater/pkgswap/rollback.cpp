// Swapping the kept previous package back in.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/clock.h"
#include "fs/atomic_write.h"
#include "fs/dir_handle.h"
#include "fs/fileinfo.h"
#include "fs/paths.h"
#include "fs/read_bounded.h"
#include "fs/saferoot.h"
#include "pkgswap/backups.h"
#include "pkgswap/names.h"
#include "pkgswap/package_dir.h"
#include "pkgswap/swap.h"
#include "folder_swap.h"

namespace varnok {

using namespace pkgswap;

// Puts the kept previous package back in place of the current one and returns where the replaced
// version still lies, or an empty string once it is gone. The checks come first and move no
// package, apart from bringBackupHome fetching the copy back beside the package. The journal is
// written before swapFolders moves anything, so an interrupted swap can be picked up at the next
// start. Failures that leave the package as it was go through untouched, which hands the copy to
// storeBackup; finishRollback then settles the record, and discardFolder removes the replaced
// version.
Result<std::string> RollbackLinux(UpdaterOps& ops, const XplatState& st, const std::string& pkg) {
    if (ops.gameRunning()) return errf(Kind::game_running, "Bitte VarnokQX3 vollständig schließen.");
    if (journalPending(st)) {
        return errf(Kind::other,
                    "Ein unterbrochener Pakettausch ist noch offen (" + st.path(kJournalFile) + "); nichts verändert");
    }
    // Has to run before the checks below: they accept the old copy only in the same parent folder
    // as the package, not in the store.
    if (auto rec = readRecord(st); rec && cleanPath(rec->Package) == pkg) {
        if (auto r = bringBackupHome(ops, st, *rec); !r) return std::unexpected(r.error());
    }

    auto raw = st.readSmall(kRecordFile, int64_t(kSmallFileLimit));
    if (!raw || !*raw) return errf(Kind::other, "Kein früheres Paket gespeichert.");
    auto rec = readRecord(st);
    const std::string parent = parentDir(pkg);
    const std::string name = baseName(pkg);
    // For a package /opt/app the record must name something like /opt/app.old-1, already in clean
    // form. The shared parent matters because both moves go through one DirHandle.
    if (!rec || cleanPath(rec->Package) != pkg || cleanPath(rec->Old) != rec->Old || !hasOldEnding(rec->Old) ||
        parentDir(rec->Old) != parent || !baseName(rec->Old).starts_with(name + ".old-") || !isVersion(rec->To)) {
        return errf(Kind::other, "Sicherungsvermerk passt nicht zu diesem Paketordner.");
    }
    const std::string old = rec->Old;
    if (auto r = PackageDir(old); !r) return errf(Kind::other, "Früheres Paket fehlt: " + r.error().msg);

    // From here on a failure that leaves the package folder untouched returns the copy to the store.
    auto untouched = [&](UpdErr e) {
        (void)storeBackup(ops, st, pkg, old);
        return std::unexpected(std::move(e));
    };
    const std::string aside = pkg + ".rolledback-" + rec->To + "-" + localStamp();
    // Opened once: the identities recorded below and the moves are of entries in this folder.
    auto folder = DirHandle::open(parent);
    if (!folder) return untouched(UpdErr{Kind::other, "Paketordner nicht lesbar: " + folder.error().msg});
    // A failed lookup counts like an existing entry, so the swap goes on only when the name is
    // known to be free.
    if (auto s = folder->entry(baseName(aside)); !s || *s) {
        return untouched(UpdErr{Kind::other, "Ablageordner existiert bereits: " + aside});
    }
    auto pkgID = dirID(*folder, name);
    auto oldID = dirID(*folder, baseName(old));
    if (!pkgID || !oldID) {
        return untouched(UpdErr{Kind::other, "Paketordner nicht lesbar: " + orNil(pkgID) + " " + orNil(oldID)});
    }

    SwapJournal j;
    j.V = 2;
    j.Op = SwapOp::rollback;
    j.Package = pkg;
    j.Old = old;
    j.Aside = aside;
    j.To = rec->To;
    // An identity without a value is journalled as a default FileID; only a lookup error stopped
    // the rollback above.
    j.PkgID = pkgID->value_or(FileID{});
    j.OldID = oldID->value_or(FileID{});
    j.UTC = utcNow();
    if (auto r = writeJournal(st, j); !r) return untouched(r.error());

    const FolderSwap moved = swapFolders(ops, *folder, name, *folder, baseName(old), baseName(aside));
    switch (moved.outcome) {
        case FolderSwap::Outcome::done: break;
        // The journal stays in place here and in the stuck case, since the next start needs it to
        // finish or undo the move.
        case FolderSwap::Outcome::exchangedOnly:
            return errf(Kind::other, "Früheres Paket ist aktiv, aktuelles noch nicht abgelegt (wird beim nächsten "
                                     "Start nachgeholt): " + moved.err.msg);
        case FolderSwap::Outcome::untouched:
        case FolderSwap::Outcome::restored:
            // Dropped because the package is back as it was; a journal left behind would make the
            // next call stop at journalPending.
            dropJournal(st);
            return untouched(moved.err);
        case FolderSwap::Outcome::stuck:
            return errf(Kind::other, "Rückweg fehlgeschlagen: " + moved.err.msg + " / " + moved.backErr.msg +
                                         " (Paket in " + aside + ", wird beim nächsten Start zurückgeholt)");
    }

    // The old package is already active, so a failure here is just a note and the call still
    // succeeds. The journal survives it.
    if (auto r = finishRollback(st, j); !r) {
        printNote("Rückkehr erfolgreich, Abschluss wird beim nächsten Start nachgeholt: " + r.error().msg);
        return aside;
    }
    if (auto r = discardFolder(ops, st, aside); !r) {
        printNote("abgelegte Version bleibt vorerst liegen: " + r.error().msg);
        // The discard may have moved it into the store before refusing to delete it: name the
        // place where it really lies.
        const std::string inStore = join(st.storeDir(), baseName(aside));
        struct stat s;
        if (::lstat(aside.c_str(), &s) != 0 && ::lstat(inStore.c_str(), &s) == 0 && S_ISDIR(s.st_mode)) return inStore;
        return aside;
    }
    // Empty means that no replaced version is left lying around.
    return std::string();
}

// Can be repeated after an interruption: a record already gone (ENOENT) is no error, and the skip
// file is written anew. The journal goes last, so a failure in either earlier step leaves it for
// another attempt.
Status finishRollback(const XplatState& st, const SwapJournal& j) {
    const std::string rec = st.path(kRecordFile);
    if (::unlink(rec.c_str()) != 0 && errno != ENOENT) return sysErr("remove", rec, errno);
    if (auto r = st.write(kSkipFile, j.To + "\n"); !r) return r;
    dropJournal(st);
    return {};
}

}  // namespace varnok
