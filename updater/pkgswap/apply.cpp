// Swapping a verified new package in, and the bookkeeping once it is in place.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fd_io.h"
#include "common/strings.h"
#include "common/subprocess.h"
#include "common/clock.h"
#include "fs/atomic_write.h"
#include "fs/dir_handle.h"
#include "fs/fileinfo.h"
#include "fs/freespace.h"
#include "fs/paths.h"
#include "fs/random.h"
#include "folder_swap.h"
#include "pkgswap/backups.h"
#include "pkgswap/names.h"
#include "pkgswap/package_dir.h"
#include "pkgswap/swap.h"
#include "trust/xplat.h"

namespace varnok {

using namespace pkgswap;

namespace {

constexpr uint64_t kNeedFree = 1073741824;

bool onPath(const std::string& prog) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest(path);
    while (true) {
        const size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        const std::string cand = dir + "/" + prog;
        struct stat st;
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// How a finished child is described in an error: "exit status 2", "signal: Killed", or why it
// did not start.
std::string runErrText(const RunResult& r) {
    if (!r.started) return r.error;
    if (r.signal != 0) return std::string("signal: ") + strsignal(r.signal);
    return "exit status " + std::to_string(r.exitCode);
}

// The first line the unpacked updater prints must name the offered version:
// "varnok-update <version>[-<suffix>] ...".
bool versionMatches(std::string_view out, std::string_view want) {
    constexpr std::string_view prefix = "varnok-update ";
    if (!out.starts_with(prefix)) return false;
    out.remove_prefix(prefix.size());
    const size_t blank = out.find(' ');
    if (blank == std::string_view::npos) return false;
    std::string_view word = out.substr(0, blank);
    const size_t dash = word.find('-');
    if (dash != std::string_view::npos) {
        const std::string_view suffix = word.substr(dash + 1);
        if (suffix.empty()) return false;
        for (char c : suffix) {
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) return false;
        }
        word = word.substr(0, dash);
    }
    return isVersion(word) && word == want;
}

// One apply, in the order of its steps. Every failure before the package folder moves removes
// what was unpacked, and its record with it.
class Apply {
public:
    Apply(UpdaterOps& ops, const XplatState& st, const VerifiedPackage& archive, const std::string& pkg,
          std::string_view currentVersion, std::string_view newVersion)
        : ops_(ops),
          st_(st),
          archive_(archive),
          pkg_(pkg),
          parent_(parentDir(pkg)),
          from_(CoreVersion(currentVersion)),
          to_(newVersion) {}

    Result<std::string> run() {
        if (auto r = ready(); !r) return std::unexpected(r.error());
        if (auto r = unpack(); !r) return discard(r.error());
        if (auto r = checkUnpacked(); !r) return discard(r.error());
        return swap();
    }

private:
    // Nothing stands in the way, and nothing has been made yet.
    Status ready() {
        if (ops_.gameRunning()) return std::unexpected(running());
        // The offered version names folders below; the signed directory only carries plain versions.
        if (!isVersion(to_)) return errf(Kind::other, "Tauschvermerk: Versionen");
        if (auto r = needFree(parent_, kNeedFree); !r) return r;
        if (!onPath("tar")) return errf(Kind::other, "Das Programm \"tar\" fehlt.");
        if (journalPending(st_)) {
            return errf(Kind::other,
                        "Ein unterbrochener Pakettausch ist noch offen (" + st_.path(kJournalFile) + "); nichts verändert");
        }
        auto pkgID = dirID(pkg_);
        if (!pkgID) return errf(Kind::other, "Paketordner nicht lesbar: " + pkgID.error().msg);
        if (!*pkgID) return errf(Kind::other, "Paketordner nicht lesbar: " + sysErr("lstat", pkg_, ENOENT).error().msg);
        pkgID_ = **pkgID;
        removeEmptyUnpackFolders(parent_);
        return {};
    }

    // Unpacks beside the package folder, so that the swap is a rename on one file system. The
    // folder is recorded before anything goes into it, so that a run stopped from here to the
    // swap leaves nothing behind: recovery removes it by this record.
    Status unpack() {
        auto suffix = randomHex(6);
        if (!suffix) return std::unexpected(suffix.error());
        const std::string tmp = join(parent_, ".VarnokQX3-new-" + to_ + "-" + *suffix);
        if (::mkdir(tmp.c_str(), 0755) != 0) return sysErr("mkdir", tmp, errno);
        auto tmpID = dirID(tmp);
        if (!tmpID || !*tmpID) {
            ::rmdir(tmp.c_str());
            if (!tmpID) return std::unexpected(tmpID.error());
            return sysErr("lstat", tmp, ENOENT);
        }
        SwapJournal record;
        record.V = 2;
        record.Op = SwapOp::unpack;
        record.Package = pkg_;
        record.Tmp = tmp;
        record.From = from_;
        record.To = to_;
        record.PkgID = pkgID_;
        record.TmpID = **tmpID;
        record.UTC = utcNow();
        if (auto r = writeJournal(st_, record); !r) {
            ::rmdir(tmp.c_str());
            return r;
        }
        tmp_ = tmp;
        tmpID_ = **tmpID;
        fresh_ = join(tmp_, "VarnokQX3");

        // tar reads the descriptor the digest was checked through; the name may point elsewhere by now.
        auto archiveFd = archive_.fromStart();
        if (!archiveFd) return std::unexpected(archiveFd.error());
        RunOptions tarOpts;
        tarOpts.captureStderr = true;
        tarOpts.env["LC_ALL"] = "C";
        tarOpts.stdinFd = *archiveFd;
        const RunResult untar = runProgram({"tar", "--no-same-owner", "-xJf", "-", "-C", tmp_}, tarOpts);
        if (!untar.ok()) {
            return errf(Kind::other, "Entpacken fehlgeschlagen (xz/tar): " + runErrText(untar) + " " +
                                         std::string(trimAscii(untar.out + untar.err)));
        }
        return {};
    }

    // What came out is one folder holding a complete package of the offered version.
    Status checkUnpacked() {
        auto h = DirHandle::open(tmp_);
        if (!h) return std::unexpected(h.error());
        auto names = h->names();
        if (!names) return std::unexpected(names.error());
        auto e = names->size() == 1 && (*names)[0] == "VarnokQX3" ? h->entry("VarnokQX3")
                                                                  : Result<std::optional<struct stat>>{};
        if (!e || !*e || !S_ISDIR((*e)->st_mode)) {
            return errf(Kind::integrity, "Paket hat nicht den erwarteten Aufbau (ein Ordner VarnokQX3)");
        }
        if (auto r = checkTree(fresh_); !r) return r;
        if (auto r = PackageDir(fresh_); !r) return errf(Kind::integrity, "Paket unvollständig: " + r.error().msg);
        const RunResult ver = runProgram({fresh_ + "/varnok-update", "version"});
        if (!ver.ok() || !versionMatches(ver.out, to_)) {
            return errf(Kind::integrity, "Paketversion stimmt nicht (erwartet " + to_ + ")");
        }
        return {};
    }

    // The journal, the move, and the bookkeeping. Returns where the previous package lies.
    Result<std::string> swap() {
        if (ops_.gameRunning()) return discard(running());
        const std::string old = pkg_ + ".old-" + from_ + "-" + localStamp();
        // The folders are opened once and checked through their descriptors, and the moves below
        // name entries in exactly these folders: a folder on the way replaced meanwhile cannot
        // redirect them.
        auto parent = DirHandle::open(parent_);
        if (!parent) {
            return discard(UpdErr{Kind::other, "Paketordner nicht lesbar oder Entpackordner ersetzt: " + parent.error().msg});
        }
        if (auto s = parent->entry(baseName(old)); !s || *s) {
            return discard(UpdErr{Kind::other, "Sicherungsordner existiert bereits: " + old});
        }
        auto tmpDir = parent->sub(baseName(tmp_));
        auto pkgID = dirID(*parent, baseName(pkg_));
        using Seen = Result<std::optional<FileID>>;
        auto newID = tmpDir ? dirID(*tmpDir, baseName(fresh_)) : Seen(std::unexpected(tmpDir.error()));
        Seen tmpNow = std::unexpected(tmpDir ? UpdErr{} : tmpDir.error());
        if (tmpDir) {
            if (auto self = tmpDir->self()) tmpNow = fileID(*self);
            else tmpNow = std::unexpected(self.error());
        }
        if (!pkgID || !newID || !tmpNow || *tmpNow != tmpID_ || *pkgID != pkgID_) {
            return discard(UpdErr{Kind::other, "Paketordner nicht lesbar oder Entpackordner ersetzt: " + orNil(pkgID) +
                                                   " " + orNil(newID) + " " + orNil(tmpNow)});
        }

        SwapJournal j;
        j.V = 2;
        j.Op = SwapOp::apply;
        j.Package = pkg_;
        j.Old = old;
        j.New = fresh_;
        j.Tmp = tmp_;
        j.From = from_;
        j.To = to_;
        j.PkgID = pkgID_;
        j.NewID = newID->value_or(FileID{});
        j.TmpID = tmpID_;
        j.UTC = utcNow();
        // Replaces the unpack record. Nothing has moved yet when it cannot be written: the
        // unpacked package goes too.
        if (auto r = writeJournal(st_, j); !r) return discard(r.error());

        const FolderSwap moved = swapFolders(ops_, *parent, baseName(pkg_), *tmpDir, baseName(fresh_), baseName(old));
        switch (moved.outcome) {
            case FolderSwap::Outcome::done: break;
            case FolderSwap::Outcome::exchangedOnly:
                return errf(Kind::other, "Neues Paket ist installiert, Sicherung noch nicht verschoben (wird beim "
                                         "nächsten Start nachgeholt): " + moved.err.msg);
            case FolderSwap::Outcome::untouched:
                return discard(
                    UpdErr{Kind::other, "Paketordner kann nicht umbenannt werden (Schreibrechte?): " + moved.err.msg});
            case FolderSwap::Outcome::restored:
                return discard(UpdErr{Kind::other, "Tausch fehlgeschlagen, altes Paket wiederhergestellt: " + moved.err.msg});
            case FolderSwap::Outcome::stuck:
                return errf(Kind::other, "Tausch fehlgeschlagen und Rückweg blockiert: altes Paket liegt in " + old +
                                             " (" + moved.err.msg + " / " + moved.backErr.msg + ")");
        }

        if (auto r = finishSwap(ops_, st_, j); !r) {
            printNote("Tausch erfolgreich, Vermerk wird beim nächsten Start geschrieben: " + r.error().msg);
            return old;
        }
        if (auto rec = readRecord(st_)) {
            if (auto where = resolveBackup(st_, *rec)) return *where;
        }
        return old;
    }

    // Removes the unpack folder, then its record (the unpack record or the journal), and returns e.
    std::unexpected<UpdErr> discard(UpdErr e) {
        if (!tmp_.empty()) {
            if (auto h = DirHandle::open(parent_)) {
                auto gone = h->removeTreeOf(baseName(tmp_), dev_t(tmpID_.Dev), ino_t(tmpID_.Ino));
                if (gone && *gone) {
                    syncDir(parent_);
                    dropJournal(st_);
                }
            }
        }
        return std::unexpected(std::move(e));
    }

    static UpdErr running() { return UpdErr{Kind::game_running, "Bitte VarnokQX3 vollständig schließen."}; }

    UpdaterOps& ops_;
    const XplatState& st_;
    const VerifiedPackage& archive_;
    const std::string pkg_;
    const std::string parent_;
    const std::string from_;
    const std::string to_;
    FileID pkgID_;
    std::string tmp_;  // empty until it is made and recorded
    FileID tmpID_;
    std::string fresh_;
};

}  // namespace

Result<std::string> ApplyLinux(UpdaterOps& ops, const XplatState& st, const VerifiedPackage& archive,
                               const std::string& pkg, std::string_view currentVersion, std::string_view newVersion) {
    return Apply(ops, st, archive, pkg, currentVersion, newVersion).run();
}

Status finishSwap(Ops& ops, const XplatState& st, const SwapJournal& j) {
    if (auto r = removeOwnTmp(ops, j, false); !r) return std::unexpected(keepJournal(st, r.error()));
    syncDir(parentDir(j.Package));
    if (auto r = writeRecord(st, SwapRecord{j.From, j.To, j.Package, j.Old, utcNow()}); !r) return r;
    ::unlink(st.path(kSkipFile).c_str());
    pruneOld(ops, j.Package, j.Old);
    dropJournal(st);
    (void)storeBackup(ops, st, j.Package, j.Old);
    return {};
}

void removeEmptyUnpackFolders(const std::string& parent) {
    auto h = DirHandle::open(parent);
    if (!h) return;
    auto names = h->names();
    if (!names) return;
    for (const auto& n : *names) {
        if (isUnpackName(n)) removeOwnEmptyFolder(*h, n);
    }
}

void removeOwnEmptyFolder(const DirHandle& parent, const std::string& name) {
    // Another user's folder beside the package may be one of their own runs, just made.
    auto mine = parent.removeOwnDir(name);
    if (mine && !*mine) writeOut(2, "varnok-update cleanup: left " + join(parent.path(), name) + ", it belongs to another user\n");
}

void removeOwnEmptyFolder(const std::string& folder) {
    if (auto h = DirHandle::open(parentDir(folder))) removeOwnEmptyFolder(*h, baseName(folder));
}

void pruneOld(Ops& ops, const std::string& pkg, const std::string& keep) {
    const std::string parent = parentDir(pkg);
    auto h = DirHandle::open(parent);
    if (!h) return;
    auto names = h->names();
    if (!names) return;
    const std::string name = baseName(pkg);
    for (const auto& n : *names) {
        if (!n.starts_with(name + ".old-") && !n.starts_with(name + ".rolledback-")) continue;
        const std::string p = join(parent, n);
        if (p == keep || !(hasOldEnding(p) || hasRolledBackEnding(p))) continue;
        (void)removePackageCopy(ops, p, "");
    }
}

}  // namespace varnok
