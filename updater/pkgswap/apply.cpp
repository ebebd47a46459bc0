// Swapping a verified new package in, and the bookkeeping once it is in place.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/subprocess.h"
#include "fs/freespace.h"
#include "engine/running_probe.h"
#include "fs/atomic_write.h"
#include "fs/exchange.h"
#include "fs/fileinfo.h"
#include "fs/random.h"
#include "pkgswap/backups.h"
#include "dir_handle.h"
#include "pkgswap/names.h"
#include "pkgswap/package_dir.h"
#include "pkgswap/swap.h"
#include "swap_steps.h"
#include "common/fd_io.h"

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

// How a finished child is described in an error, in Go's words.
std::string runErrText(const RunResult& r) {
    if (!r.started) return r.error;
    if (r.signal != 0) return std::string("signal: ") + strsignal(r.signal);
    return "exit status " + std::to_string(r.exitCode);
}

std::string trimSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string coreOf(std::string_view v) { return std::string(v.substr(0, v.find('-'))); }

std::string orNil(const Result<std::optional<FileID>>& r) { return r ? "<nil>" : r.error().msg; }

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

void printNote(const std::string& line) { writeOut(2, "varnok-update: other: " + line + "\n"); }

}  // namespace

GameProbeFn swapGameRunning = [] { return GameRunning(); };

Result<std::string> ApplyLinux(const XplatState& st, const VerifiedPackage& archive, const std::string& pkg,
                               std::string_view currentVersion, std::string_view newVersion) {
    const UpdErr running{Kind::game_running, "Bitte VarnokQX3 vollständig schließen."};
    if (swapGameRunning()) return std::unexpected(running);
    // The offered version names folders below; the signed directory only carries plain versions.
    if (!isVersion(newVersion)) return errf(Kind::other, "Tauschvermerk: Versionen");
    const std::string parent = dirName(pkg);
    if (auto r = needFree(parent, kNeedFree); !r) return std::unexpected(r.error());
    if (!onPath("tar")) return errf(Kind::other, "Das Programm \"tar\" fehlt.");

    if (journalPending(st)) {
        return errf(Kind::other,
                    "Ein unterbrochener Pakettausch ist noch offen (" + st.path(kJournalFile) + "); nichts verändert");
    }
    auto pkgBefore = dirID(pkg);
    if (!pkgBefore || !*pkgBefore) {
        return errf(Kind::other, "Paketordner nicht lesbar: " + (pkgBefore ? sysErr("lstat", pkg, ENOENT).error().msg
                                                                           : pkgBefore.error().msg));
    }

    removeEmptyUnpackFolders(parent);

    // 1. Unpack beside the package folder, so that the swap is a rename on one file system.
    const std::string tmp = joinPath(parent, ".VarnokQX3-new-" + std::string(newVersion) + "-" + randomHex(6));
    if (::mkdir(tmp.c_str(), 0755) != 0) return sysErr("mkdir", tmp, errno);
    auto tmpID = dirID(tmp);
    if (!tmpID || !*tmpID) {
        ::rmdir(tmp.c_str());
        if (!tmpID) return std::unexpected(tmpID.error());
        return sysErr("lstat", tmp, ENOENT);
    }
    // Recorded before anything is unpacked, so that a run stopped from here to the swap leaves
    // nothing behind: recovery removes the folder by this record.
    SwapJournal unpacking;
    unpacking.V = 2;
    unpacking.Op = "unpack";
    unpacking.Package = pkg;
    unpacking.Tmp = tmp;
    unpacking.From = coreOf(currentVersion);
    unpacking.To = std::string(newVersion);
    unpacking.PkgID = **pkgBefore;
    unpacking.TmpID = **tmpID;
    unpacking.UTC = utcNow();
    if (auto r = writeJournal(st, unpacking); !r) {
        ::rmdir(tmp.c_str());
        return std::unexpected(r.error());
    }
    auto removeTmp = [&] {
        if (auto h = DirHandle::open(parent)) {
            if (auto gone = h->removeTreeOf(baseName(tmp), dev_t((*tmpID)->Dev), ino_t((*tmpID)->Ino)); gone && *gone) {
                syncDir(parent);
                dropJournal(st);
            }
        }
    };
    auto fail = [&](UpdErr e) {
        removeTmp();
        return std::unexpected(std::move(e));
    };

    // tar reads the descriptor the digest was checked through; the name may point elsewhere by now.
    auto archiveFd = archive.fromStart();
    if (!archiveFd) return fail(archiveFd.error());
    RunOptions tarOpts;
    tarOpts.captureStderr = true;
    tarOpts.env["LC_ALL"] = "C";
    tarOpts.stdinFd = *archiveFd;
    const RunResult untar = runProgram({"tar", "--no-same-owner", "-xJf", "-", "-C", tmp}, tarOpts);
    if (!untar.ok()) {
        return fail(UpdErr{Kind::other, "Entpacken fehlgeschlagen (xz/tar): " + runErrText(untar) + " " +
                                            trimSpace(untar.out + untar.err)});
    }

    // 2. Check what came out before anything moves.
    const std::string fresh = joinPath(tmp, "VarnokQX3");
    {
        auto h = DirHandle::open(tmp);
        if (!h) return fail(h.error());
        auto names = h->names();
        if (!names) return fail(names.error());
        auto e = names->size() == 1 && (*names)[0] == "VarnokQX3" ? h->entry("VarnokQX3")
                                                                  : Result<std::optional<struct stat>>{};
        if (!e || !*e || !S_ISDIR((*e)->st_mode)) {
            return fail(UpdErr{Kind::integrity, "Paket hat nicht den erwarteten Aufbau (ein Ordner VarnokQX3)"});
        }
    }
    if (auto r = checkTree(fresh); !r) return fail(r.error());
    if (auto r = PackageDir(fresh); !r) return fail(UpdErr{Kind::integrity, "Paket unvollständig: " + r.error().msg});
    const RunResult ver = runProgram({fresh + "/varnok-update", "version"});
    if (!ver.ok() || !versionMatches(ver.out, newVersion)) {
        return fail(UpdErr{Kind::integrity, "Paketversion stimmt nicht (erwartet " + std::string(newVersion) + ")"});
    }
    if (swapGameRunning()) return fail(running);

    const std::string old = pkg + ".old-" + coreOf(currentVersion) + "-" + localStamp();
    if (struct stat s; ::lstat(old.c_str(), &s) == 0 || errno != ENOENT) {
        return fail(UpdErr{Kind::other, "Sicherungsordner existiert bereits: " + old});
    }
    auto pkgID = dirID(pkg);
    auto newID = dirID(fresh);
    auto tmpNow = dirID(tmp);
    if (!pkgID || !newID || !tmpNow || *tmpNow != *tmpID || *pkgID != *pkgBefore) {
        return fail(UpdErr{Kind::other, "Paketordner nicht lesbar oder Entpackordner ersetzt: " + orNil(pkgID) + " " +
                                            orNil(newID) + " " + orNil(tmpNow)});
    }

    // 3. The journal, then the swap.
    SwapJournal j;
    j.V = 2;
    j.Op = "apply";
    j.Package = pkg;
    j.Old = old;
    j.New = fresh;
    j.Tmp = tmp;
    j.From = coreOf(currentVersion);
    j.To = std::string(newVersion);
    j.PkgID = pkgID->value_or(FileID{});
    j.NewID = newID->value_or(FileID{});
    j.TmpID = **tmpID;
    j.UTC = utcNow();
    // Replaces the unpack record. Nothing has moved yet when it cannot be written: the unpacked
    // package goes too.
    if (auto r = writeJournal(st, j); !r) return fail(r.error());

    if (auto ex = exchangeDirs(pkg, fresh); ex) {
        syncDir(parent);
        if (auto r = renameDir(fresh, old); !r) {
            return errf(Kind::other, "Neues Paket ist installiert, Sicherung noch nicht verschoben (wird beim "
                                     "nächsten Start nachgeholt): " + r.error().msg);
        }
    } else {
        if (auto r = renameDir(pkg, old); !r) {
            dropJournal(st);
            return fail(UpdErr{Kind::other, "Paketordner kann nicht umbenannt werden (Schreibrechte?): " + r.error().msg});
        }
        if (auto r = renameDir(fresh, pkg); !r) {
            if (auto back = renameDir(old, pkg); back) {
                syncDir(parent);
                dropJournal(st);
                return fail(UpdErr{Kind::other, "Tausch fehlgeschlagen, altes Paket wiederhergestellt: " + r.error().msg});
            } else {
                return errf(Kind::other, "Tausch fehlgeschlagen und Rückweg blockiert: altes Paket liegt in " + old +
                                             " (" + r.error().msg + " / " + back.error().msg + ")");
            }
        }
    }
    syncDir(parent);

    if (auto r = finishSwap(st, j); !r) {
        printNote("Tausch erfolgreich, Vermerk wird beim nächsten Start geschrieben: " + r.error().msg);
        return old;
    }
    if (auto rec = readRecord(st)) {
        if (auto where = resolveBackup(st, *rec)) return *where;
    }
    return old;
}

Status finishSwap(const XplatState& st, const SwapJournal& j) {
    if (auto r = removeOwnTmp(j, false); !r) return std::unexpected(keepJournal(st, r.error()));
    syncDir(dirName(j.Package));
    if (auto r = writeRecord(st, SwapRecord{j.From, j.To, j.Package, j.Old, utcNow()}); !r) return r;
    ::unlink(st.path(kSkipFile).c_str());
    pruneOld(j.Package, j.Old);
    dropJournal(st);
    (void)storeBackup(st, j.Package, j.Old);
    return {};
}

void removeEmptyUnpackFolders(const std::string& parent) {
    auto h = DirHandle::open(parent);
    if (!h) return;
    auto names = h->names();
    if (!names) return;
    for (const auto& n : *names) {
        if (isUnpackName(n)) (void)h->removeDir(n);  // fails, harmlessly, on anything not empty
    }
}

void pruneOld(const std::string& pkg, const std::string& keep) {
    const std::string parent = dirName(pkg);
    auto h = DirHandle::open(parent);
    if (!h) return;
    auto names = h->names();
    if (!names) return;
    const std::string name = baseName(pkg);
    for (const auto& n : *names) {
        if (!n.starts_with(name + ".old-") && !n.starts_with(name + ".rolledback-")) continue;
        const std::string p = joinPath(parent, n);
        if (p == keep || !(hasOldEnding(p) || hasRolledBackEnding(p))) continue;
        (void)removePackageCopy(p, "");
    }
}

}  // namespace varnok
