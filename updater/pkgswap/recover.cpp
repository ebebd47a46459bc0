// Repairing a swap or rollback that was cut off, from the journal and the folder identities alone.
#include <sys/stat.h>

#include <cerrno>

#include "fs/atomic_write.h"
#include "fs/dir_handle.h"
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

// The package's folder as one examination sees it, opened once: every look and move of that
// examination names entries in it (and in the unpack folder opened from it), so a folder on the
// way replaced meanwhile cannot redirect a move. A folder that is not there holds nothing.
struct Folder {
    Result<DirHandle> dir;
    bool missing = false;

    static Folder open(const std::string& path) {
        auto d = DirHandle::open(path);
        struct stat st;
        const bool missing = !d && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
        return {std::move(d), missing};
    }
    Folder sub(const std::string& name) const {
        if (!dir) return {std::unexpected(dir.error()), missing};
        auto e = dir->entry(name);
        return {dir->sub(name), e && !*e};
    }
    Seen look(const std::string& name) const {
        if (dir) return {dirID(*dir, name)};
        if (missing) return {std::optional<FileID>{}};
        return {std::unexpected(dir.error())};
    }
};

Status renameAndSync(Ops& ops, const Folder& from, const std::string& fromPath, const Folder& parent,
                     const std::string& toPath) {
    if (auto r = ops.rename(*from.dir, baseName(fromPath), *parent.dir, baseName(toPath)); !r) return r;
    parent.dir->sync();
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
    const std::string parentPath = parentDir(j.Package);
    for (int i = 0; i < kMaxExaminations; ++i) {
        const Folder parent = Folder::open(parentPath), tmp = parent.sub(baseName(j.Tmp));
        const Seen pkg = parent.look(baseName(j.Package)), old = parent.look(baseName(j.Old)),
                   fresh = tmp.look(baseName(j.New));
        if (!pkg.r || !old.r || !fresh.r) {
            return errf(Kind::other, "Unterbrochener Pakettausch, unklarer Zustand (" + pkg.text() + " " + old.text() +
                                         " " + fresh.text() + "); nichts verändert, Vermerk " + journal + " bleibt");
        }
        if (pkg.is(j.PkgID) && old.absent() && fresh.is(j.NewID)) {
            // Nothing moved yet: the unpacked package goes.
            if (auto r = removeOwnTmp(ops, j, true); !r) return std::unexpected(keepJournal(st, r.error()));
            syncDir(parentPath);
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
            if (auto r = renameAndSync(ops, parent, j.Old, parent, j.Package); !r) return std::unexpected(r.error());
            continue;
        }
        if (pkg.is(j.NewID) && old.absent() && fresh.is(j.PkgID)) {
            // Exchanged: the previous package still has to move to its old-copy name.
            if (auto r = renameAndSync(ops, tmp, j.New, parent, j.Old); !r) return std::unexpected(r.error());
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
    for (int i = 0; i < kMaxExaminations; ++i) {
        const Folder parent = Folder::open(parentDir(j.Package));
        const Seen pkg = parent.look(baseName(j.Package)), old = parent.look(baseName(j.Old)),
                   aside = parent.look(baseName(j.Aside));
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
            if (auto r = renameAndSync(ops, parent, j.Aside, parent, j.Package); !r) return std::unexpected(r.error());
            continue;
        }
        if (pkg.is(j.OldID) && old.is(j.PkgID) && aside.absent()) {
            if (auto r = renameAndSync(ops, parent, j.Old, parent, j.Aside); !r) return std::unexpected(r.error());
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
    if (j.Op == SwapOp::unpack) return recoverUnpack(ops, st, j);
    if (j.Op == SwapOp::rollback) return recoverRollback(ops, st, j);
    return recoverApply(ops, st, j);
}

}  // namespace varnok
