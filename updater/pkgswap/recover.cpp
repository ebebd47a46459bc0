// Repairing a swap or rollback that was cut off, from the journal and the folder identities alone.
#include "fs/atomic_write.h"
#include "fs/fileinfo.h"
#include "pkgswap/backups.h"
#include "pkgswap/names.h"
#include "pkgswap/swap.h"
#include "fs/paths.h"

namespace varnok {

using namespace pkgswap;

namespace {

// Enough for the longest road (one step back or forward, then the end) with room for a folder
// that someone else moves at the same time; more only loops.
constexpr int kMaxExaminations = 4;

// One folder as found: absent, present with an identity, or an error.
struct Seen {
    Result<std::optional<FileID>> r;
    bool absent() const { return r && !*r; }
    bool is(const FileID& id) const { return r && *r && **r == id; }
    std::string text() const { return r ? "<nil>" : r.error().msg; }
};

Status renameAndSync(Ops& ops, const std::string& from, const std::string& to, const std::string& parent) {
    if (auto r = ops.rename(from, to); !r) return r;
    syncDir(parent);
    return {};
}

// Stopped before the swap began: the package folder was never touched.
Result<std::string> recoverUnpack(Ops& ops, const XplatState& st, const SwapJournal& j) {
    if (auto r = removeUnpacked(ops, j); !r) return std::unexpected(keepJournal(st, r.error()));
    syncDir(parentDir(j.Package));
    dropJournal(st);
    return j.Package;
}

Result<std::string> recoverApply(Ops& ops, const XplatState& st, const SwapJournal& j) {
    const std::string journal = st.path(kJournalFile);
    const std::string parent = parentDir(j.Package);
    for (int i = 0; i < kMaxExaminations; ++i) {
        const Seen pkg{dirID(j.Package)}, old{dirID(j.Old)}, fresh{dirID(j.New)};
        if (!pkg.r || !old.r || !fresh.r) {
            return errf(Kind::other, "Unterbrochener Pakettausch, unklarer Zustand (" + pkg.text() + " " + old.text() +
                                         " " + fresh.text() + "); nichts verändert, Vermerk " + journal + " bleibt");
        }
        if (pkg.is(j.PkgID) && old.absent() && fresh.is(j.NewID)) {
            // Nothing moved yet: the unpacked package goes.
            if (auto r = removeOwnTmp(ops, j, true); !r) return std::unexpected(keepJournal(st, r.error()));
            syncDir(parent);
            dropJournal(st);
            return j.Package;
        }
        if (pkg.is(j.PkgID) && old.absent() && fresh.absent()) {
            if (auto r = removeOwnTmp(ops, j, false); !r) return std::unexpected(keepJournal(st, r.error()));
            dropJournal(st);
            return j.Package;
        }
        if (pkg.absent() && old.is(j.PkgID) && fresh.is(j.NewID)) {
            // Half of a two-rename swap: the previous package goes back.
            if (auto r = renameAndSync(ops, j.Old, j.Package, parent); !r) return std::unexpected(r.error());
            continue;
        }
        if (pkg.is(j.NewID) && old.absent() && fresh.is(j.PkgID)) {
            // Exchanged: the previous package still has to move to its old-copy name.
            if (auto r = renameAndSync(ops, j.New, j.Old, parent); !r) return std::unexpected(r.error());
            continue;
        }
        if (pkg.is(j.NewID) && old.is(j.PkgID) && fresh.absent()) {
            if (auto r = finishSwap(ops, st, j); !r) return std::unexpected(r.error());
            return j.Package;
        }
        return errf(Kind::other,
                    "Unterbrochener Pakettausch, unklarer Zustand; nichts verändert, Vermerk " + journal + " bleibt");
    }
    return errf(Kind::other, "Unterbrochener Pakettausch konnte nicht abgeschlossen werden");
}

Result<std::string> recoverRollback(Ops& ops, const XplatState& st, const SwapJournal& j) {
    const std::string journal = st.path(kJournalFile);
    const std::string parent = parentDir(j.Package);
    for (int i = 0; i < kMaxExaminations; ++i) {
        const Seen pkg{dirID(j.Package)}, old{dirID(j.Old)}, aside{dirID(j.Aside)};
        if (!pkg.r || !old.r || !aside.r) {
            return errf(Kind::other, "Unterbrochene Paketrückkehr, unklarer Zustand (" + pkg.text() + " " +
                                         old.text() + " " + aside.text() + "); nichts verändert, Vermerk " + journal +
                                         " bleibt");
        }
        if (pkg.is(j.PkgID) && old.is(j.OldID) && aside.absent()) {
            dropJournal(st);
            (void)storeBackup(ops, st, j.Package, j.Old);
            return j.Package;
        }
        if (pkg.absent() && old.is(j.OldID) && aside.is(j.PkgID)) {
            if (auto r = renameAndSync(ops, j.Aside, j.Package, parent); !r) return std::unexpected(r.error());
            continue;
        }
        if (pkg.is(j.OldID) && old.is(j.PkgID) && aside.absent()) {
            if (auto r = renameAndSync(ops, j.Old, j.Aside, parent); !r) return std::unexpected(r.error());
            continue;
        }
        if (pkg.is(j.OldID) && old.absent() && aside.is(j.PkgID)) {
            if (auto r = finishRollback(st, j); !r) return std::unexpected(r.error());
            return j.Package;
        }
        return errf(Kind::other,
                    "Unterbrochene Paketrückkehr, unklarer Zustand; nichts verändert, Vermerk " + journal + " bleibt");
    }
    return errf(Kind::other, "Unterbrochene Paketrückkehr konnte nicht abgeschlossen werden");
}

}  // namespace

Result<std::string> RecoverSwap(Ops& ops, const XplatState& st) {
    auto read = readJournal(st);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::string();
    const SwapJournal& j = **read;
    if (j.Op == "unpack") return recoverUnpack(ops, st, j);
    if (j.Op == "rollback") return recoverRollback(ops, st, j);
    return recoverApply(ops, st, j);
}

}  // namespace varnok
