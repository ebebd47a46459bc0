// Swapping the kept previous package back in.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/atomic_write.h"
#include "fs/exchange.h"
#include "fs/fileinfo.h"
#include "fs/saferoot.h"
#include "pkgswap/backups.h"
#include "pkgswap/names.h"
#include "pkgswap/package_dir.h"
#include "pkgswap/swap.h"
#include "swap_steps.h"
#include "common/fd_io.h"

namespace varnok {

using namespace pkgswap;

namespace {

constexpr int64_t kSmallLimit = 65536;

std::string orNil(const Result<std::optional<FileID>>& r) { return r ? "<nil>" : r.error().msg; }

void printNote(const std::string& line) { writeOut(2, "varnok-update: other: " + line + "\n"); }

}  // namespace

Result<std::string> RollbackLinux(const XplatState& st, const std::string& pkg) {
    if (swapGameRunning()) return errf(Kind::game_running, "Bitte VarnokQX3 vollständig schließen.");
    if (journalPending(st)) {
        return errf(Kind::other,
                    "Ein unterbrochener Pakettausch ist noch offen (" + st.path(kJournalFile) + "); nichts verändert");
    }
    if (auto rec = readRecord(st); rec && cleanPath(rec->Package) == pkg) {
        if (auto r = bringBackupHome(st, *rec); !r) return std::unexpected(r.error());
    }

    auto raw = st.readSmall(kRecordFile, kSmallLimit);
    if (!raw || !*raw) return errf(Kind::other, "Kein früheres Paket gespeichert.");
    auto rec = readRecord(st);
    const std::string parent = dirName(pkg);
    const std::string name = baseName(pkg);
    if (!rec || cleanPath(rec->Package) != pkg || cleanPath(rec->Old) != rec->Old || !hasOldEnding(rec->Old) || dirName(rec->Old) != parent ||
        !baseName(rec->Old).starts_with(name + ".old-") || !isVersion(rec->To)) {
        return errf(Kind::other, "Sicherungsvermerk passt nicht zu diesem Paketordner.");
    }
    const std::string old = rec->Old;
    if (auto r = PackageDir(old); !r) return errf(Kind::other, "Früheres Paket fehlt: " + r.error().msg);

    // From here on a failure that leaves the package folder untouched returns the copy to the store.
    auto untouched = [&](UpdErr e) {
        (void)storeBackup(st, pkg, old);
        return std::unexpected(std::move(e));
    };
    const std::string aside = pkg + ".rolledback-" + rec->To + "-" + localStamp();
    if (struct stat s; ::lstat(aside.c_str(), &s) == 0 || errno != ENOENT) {
        return untouched(UpdErr{Kind::other, "Ablageordner existiert bereits: " + aside});
    }
    auto pkgID = dirID(pkg);
    auto oldID = dirID(old);
    if (!pkgID || !oldID) {
        return untouched(UpdErr{Kind::other, "Paketordner nicht lesbar: " + orNil(pkgID) + " " + orNil(oldID)});
    }

    SwapJournal j;
    j.V = 2;
    j.Op = "rollback";
    j.Package = pkg;
    j.Old = old;
    j.Aside = aside;
    j.To = rec->To;
    j.PkgID = pkgID->value_or(FileID{});
    j.OldID = oldID->value_or(FileID{});
    j.UTC = utcNow();
    if (auto r = writeJournal(st, j); !r) return untouched(r.error());

    if (auto ex = exchangeDirs(pkg, old); ex) {
        syncDir(parent);
        if (auto r = renameDir(old, aside); !r) {
            return errf(Kind::other, "Früheres Paket ist aktiv, aktuelles noch nicht abgelegt (wird beim nächsten "
                                     "Start nachgeholt): " + r.error().msg);
        }
    } else {
        if (auto r = renameDir(pkg, aside); !r) {
            dropJournal(st);
            return untouched(r.error());
        }
        if (auto r = renameDir(old, pkg); !r) {
            if (auto back = renameDir(aside, pkg); back) {
                syncDir(parent);
                dropJournal(st);
                return untouched(r.error());
            } else {
                return errf(Kind::other, "Rückweg fehlgeschlagen: " + r.error().msg + " / " + back.error().msg +
                                             " (Paket in " + aside + ", wird beim nächsten Start zurückgeholt)");
            }
        }
    }
    syncDir(parent);

    if (auto r = finishRollback(st, j); !r) {
        printNote("Rückkehr erfolgreich, Abschluss wird beim nächsten Start nachgeholt: " + r.error().msg);
        return aside;
    }
    if (auto r = discardFolder(st, aside); !r) {
        printNote("abgelegte Version bleibt vorerst liegen: " + r.error().msg);
        // The discard may have moved it into the store before refusing to delete it: name the
        // place where it really lies.
        const std::string inStore = joinPath(st.storeDir(), baseName(aside));
        struct stat s;
        if (::lstat(aside.c_str(), &s) != 0 && ::lstat(inStore.c_str(), &s) == 0 && S_ISDIR(s.st_mode)) return inStore;
        return aside;
    }
    return std::string();
}

Status finishRollback(const XplatState& st, const SwapJournal& j) {
    const std::string rec = st.path(kRecordFile);
    if (::unlink(rec.c_str()) != 0 && errno != ENOENT) return sysErr("remove", rec, errno);
    if (auto r = st.write(kSkipFile, j.To + "\n"); !r) return r;
    dropJournal(st);
    return {};
}

}  // namespace varnok
