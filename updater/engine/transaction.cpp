// The update transaction: examine, download into a private transaction folder, verify, journal,
// then replace client files by two renames each, keeping every previous file until the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <ctime>
#include <cstdio>
#include <optional>
#include <set>

#include "build_config.h"
#include "common/protocol.h"
#include "common/version.h"
#include "common/work_pool.h"
#include "engine/engine.h"
#include "fs/atomic_write.h"
#include "fs/beneath.h"
#include "fs/dir_handle.h"
#include "fs/fileinfo.h"
#include "fs/freespace.h"
#include "fs/hash.h"
#include "fs/own_tree.h"
#include "fs/random.h"
#include "fs/saferoot.h"
#include "fs/unique_fd.h"
#include "trust/client_paths.h"
#include "fs/listing.h"
#include "fs/paths.h"
#include "fs/read_bounded.h"
#include "fs/makedirs.h"
#include "patch.h"

namespace varnok {

void Engine::removeRootNotes() {
    for (std::string_view name : {"README.txt", "PATCHER-UPDATE.txt"}) {
        const std::string p = join(root_, name);
        if (!check(root_, p)) continue;
        if (isRegular(p)) ::unlink(p.c_str());
    }
}

Status Engine::abortUpdate(const std::string& folder, Journal& journal, bool journalWritten, UpdErr cause) {
    if (journalWritten) {
        // A rollback refused because a game client started is the player's to end by closing the
        // game, not a damaged update: it says so in its kind.
        const auto keep = [&](const UpdErr& why) {
            const Kind kind = why.effectiveKind() == Kind::game_running ? Kind::game_running : Kind::integrity;
            return errf(kind,
                        "Update abgebrochen. Sicherungen bleiben in " + folder + ". " + why.msg + " (" + cause.msg + ")");
        };
        journal.Applied = false;
        if (auto w = writeJournal(folder, journal); !w) return keep(w.error());
        if (auto r = rollback(folder, journal); !r) return keep(r.error());
    }
    (void)RemoveOwnTree(root_, folder);
    return std::unexpected(std::move(cause));
}

namespace {

std::optional<CheckedStamp> stampFrom(const std::optional<struct stat>& st) {
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return CheckedStamp{std::uint64_t(st->st_dev), std::uint64_t(st->st_ino), std::int64_t(st->st_size),
                        std::int64_t(st->st_ctim.tv_sec), std::int64_t(st->st_ctim.tv_nsec)};
}

std::optional<CheckedStamp> stampOf(const std::string& path) { return stampFrom(lookAt(path)); }

// How an entry of an open folder looks now; nothing for a missing or unreadable one.
std::optional<CheckedStamp> stampIn(const DirHandle& dir, const std::string& name) {
    auto st = dir.entry(name);
    return st ? stampFrom(*st) : std::nullopt;
}

// Whether a file's last change is so recent that a change right after the look could leave its
// status change time as it was (file systems keep it at a coarse tick, or to the second when they
// show no fraction): such a stamp says nothing, and the file is read again instead.
bool recentlyChanged(const CheckedStamp& st) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t margin = st.ctimeNsec != 0 ? 50'000'000 : 2'000'000'000;
    const int64_t age = (int64_t(now.tv_sec) - st.ctimeSec) * 1'000'000'000 + (int64_t(now.tv_nsec) - st.ctimeNsec);
    return age < margin;
}

// Threads that make checked downloads durable: each mostly waits for the disk, and waits that
// overlap are committed together.
constexpr unsigned syncThreads = 4;

// What the examination finds for one release file: nothing to do, a change, or an error.
using Finding = Result<std::optional<Change>>;

// stamp receives how an existing file looked before it was read, so the install can tell it is
// still the file that was read without reading it again.
Finding examineFile(const std::string& root, const ReleaseFile& f, std::optional<CheckedStamp>* stamp) {
    auto dst = InRootOnDisk(root, f.Path);
    if (!dst) return std::unexpected(dst.error());
    // One look: whether it is there, what it is, and its stamp (InRootOnDisk refused links).
    const auto present = lookAt(*dst);
    if (f.Policy == "seed" && present) return std::nullopt;
    // One read tells whether the file already is the release's and, if not, what it was.
    *stamp = stampFrom(present);
    if (*stamp && recentlyChanged(**stamp)) stamp->reset();
    const bool regular = present && S_ISREG(present->st_mode);
    const int64_t size = regular ? int64_t(present->st_size) : -1;
    std::optional<std::string> digest;
    if (regular && size == f.Size) {
        auto h = Hash(root, *dst);
        if (!h) return std::unexpected(h.error());
        if (*h == f.SHA256) return std::nullopt;
        digest = std::move(*h);
    }
    Change c{f, present.has_value(), 0, ""};
    if (c.Existed) {
        if (!regular) return errf(Kind::integrity, "Vorhandener Eintrag ist keine normale Datei: " + f.Path);
        if (size > maxTakeOverSize) {
            return errf(Kind::integrity, "Vorhandene Datei ist unerwartet groß: " + f.Path);
        }
        if (!digest) {
            auto h = Hash(root, *dst);
            if (!h) return std::unexpected(h.error());
            digest = std::move(*h);
        }
        c.OldSize = size;
        c.OldHash = std::move(*digest);
    }
    return c;
}

}  // namespace

Result<Journal> Engine::examine(const Release& release, std::vector<std::optional<CheckedStamp>>& stamps) {
    // Only the release files that differ from the client become changes. The files are read on
    // the check threads; their findings are taken in release order.
    const size_t n = release.Files.size();
    std::vector<Finding> found(n, std::nullopt);
    std::vector<std::optional<CheckedStamp>> seen(n);
    WorkPool pool(n, [&](size_t i) { found[i] = examineFile(root_, release.Files[i], &seen[i]); });
    for (size_t i = 0; i < n; ++i) pool.submit(i);
    Journal journal;
    for (size_t i = 0; i < n; ++i) {
        pool.wait(i);
        if (!found[i]) return std::unexpected(found[i].error());
        if (*found[i]) {
            journal.Changes.push_back(std::move(**found[i]));
            stamps.push_back(seen[i]);
        }
        Report(protocol::stage::check, "", static_cast<int64_t>(i) + 1, static_cast<int64_t>(n));
    }
    return journal;
}

namespace {

}  // namespace

Status Engine::downloadChanges(const std::string& folder, const Release& release, const Journal& journal,
                               int64_t total, std::vector<CheckedStamp>& checked) {
    const size_t n = journal.Changes.size();
    std::vector<std::string> dests;
    for (size_t k = 0; k < n; ++k) dests.push_back(join(folder, newEntry(k)));
    transferred_ = {};
    // Files arrive side by side and in any order; progress counts every byte received or reused
    // so far. The patches' bytes are counted by their own thread and reported from this one.
    int64_t sum = 0;
    std::atomic<int64_t> patchBytes{0}, patchFetched{0};
    const auto report = [&](std::string_view path) { Report(protocol::stage::download, path, sum + patchBytes, total); };

    // What arrived is checked as it was written; the file itself is read back and checked again
    // before it may be installed, on the check threads while later files still arrive. A patched
    // file is checked only that way.
    std::vector<Result<bool>> cachedOk(n, false);
    checked.assign(n, CheckedStamp{});
    // A checked file is made durable on threads of its own while later files arrive, so the batch
    // sync before the journal finds little left. What is still queued when the last file is in is
    // left to that sync; a failure seen here fails the update.
    std::vector<Status> synced(n);
    std::optional<WorkPool> syncs(std::in_place, n, [&](size_t k) { synced[k] = syncFile(dests[k]); }, syncThreads);
    const auto checkJob = [&](size_t k) {
        const ReleaseFile& f = journal.Changes[k].File;
        // Stamped before the read: a change during the check shows as a changed stamp later.
        const auto before = stampOf(dests[k]);
        cachedOk[k] = Matches(root_, dests[k], f.Size, f.SHA256);
        if (!before) cachedOk[k] = false;
        if (cachedOk[k] && *cachedOk[k]) {
            checked[k] = *before;
            syncs->submit(k);
        }
    };
    WorkPool checks(n, checkJob);

    // One batch on a feed: the changes ids, whole or, with plans, as patches. counted(delta) gets
    // the bytes as they come; arrived marks what came whole; failed what a patch could not bring.
    std::vector<char> arrived(n, 0), failed(n, 0);
    const auto batch = [&](Feed& feed, WorkPool& pool, const std::vector<size_t>& ids,
                           const std::vector<PatchPlan>* plans, const std::function<void(size_t, int64_t)>& counted) {
        std::vector<Feed::FileJob> jobs;
        for (size_t k : ids) {
            jobs.push_back({&journal.Changes[k].File, dests[k], plans ? (*plans)[k].ranges : std::vector<Feed::ByteRange>{}});
        }
        std::vector<int64_t> seen(ids.size(), 0);
        const auto progress = [&](size_t j, int64_t bytes) {
            counted(ids[j], bytes - seen[j]);
            seen[j] = bytes;
        };
        const auto finished = [&](size_t j, const FileDigest& got) -> Status {
            const size_t k = ids[j];
            const ReleaseFile& f = journal.Changes[k].File;
            const bool patch = plans && (*plans)[k].patched;
            if (!patch && (got.size != f.Size || got.sha256 != f.SHA256)) {
                return errf(Kind::integrity, "Dateiprüfung fehlgeschlagen: " + f.Path);
            }
            arrived[k] = 1;
            pool.submit(k);
            return {};
        };
        const auto patchFailed = [&](size_t j, const UpdErr&) { failed[ids[j]] = 1; };
        return feed.DownloadAll(release.Serial, jobs, progress, finished,
                                plans ? Feed::PatchFailedFn(patchFailed) : Feed::PatchFailedFn());
    };
    const auto mainCounted = [&](size_t k, int64_t delta) {
        sum += delta;
        transferred_.fetched += delta;
        report(journal.Changes[k].File.Path);
    };

    // Files of which an older version is here are patched: what it still has is copied, only the
    // rest is asked for. That runs on a connection and a thread of its own beside the whole files,
    // so chunking the older files, fetching the indexes and putting the new files together cost
    // the link no time.
    std::vector<size_t> whole, patchIds;
    for (size_t k = 0; k < n; ++k) (patchCandidate(journal.Changes[k]) ? patchIds : whole).push_back(k);
    std::vector<PatchPlan> plans(n);
    const auto patchAll = [&](Feed& feed) {
        plans = planPatches(feed, root_, folder, release.Serial, journal.Changes);
        // What cannot be patched comes whole on the same connection.
        std::vector<size_t> ids;
        for (size_t k : patchIds) {
            if (!plans[k].patched) {
                ids.push_back(k);
                continue;
            }
            patchBytes += plans[k].reused;
            if (plans[k].ranges.empty()) {
                arrived[k] = 1;  // every byte was here already
                checks.submit(k);
            } else {
                ids.push_back(k);
            }
        }
        // A patch batch that fails as a whole leaves its files to be fetched whole, like any patch.
        (void)batch(feed, checks, ids, &plans, [&](size_t, int64_t delta) {
            patchBytes += delta;
            patchFetched += delta;
        });
    };
    // Without whole files beside them the patches keep the connection there is.
    std::unique_ptr<Feed> second = patchIds.empty() || whole.empty() ? nullptr : feed_->Another();
    if (second) {
        std::thread patcher([&] { patchAll(*second); });
        Status s = batch(*feed_, checks, whole, nullptr, mainCounted);
        patcher.join();
        if (!s) return s;
    } else {
        if (!patchIds.empty()) patchAll(*feed_);
        if (auto s = batch(*feed_, checks, whole, nullptr, mainCounted); !s) return s;
    }
    transferred_.fetched += patchFetched;
    if (!patchIds.empty()) report(journal.Changes[patchIds.back()].File.Path);  // the patches' last count

    // A file fetched whole must be the signed one once its check has run.
    const auto signedFile = [&](WorkPool& pool, size_t k) -> Status {
        pool.wait(k);
        if (!cachedOk[k]) return std::unexpected(cachedOk[k].error());
        if (!*cachedOk[k]) return errf(Kind::integrity, "Zwischengespeicherte Datei wurde verändert.");
        return {};
    };
    // The whole files must be the signed ones; a patch in any doubt is fetched whole after all.
    std::vector<size_t> again;
    for (size_t k : whole) {
        if (auto s = signedFile(checks, k); !s) return s;
    }
    for (size_t k : patchIds) {
        // Not arrived: its batch failed as a whole, and it is asked for once more.
        if (failed[k] || !arrived[k]) {
            again.push_back(k);
            continue;
        }
        checks.wait(k);
        if (!cachedOk[k]) return std::unexpected(cachedOk[k].error());
        if (*cachedOk[k]) {
            transferred_.reused += plans[k].reused;
        } else if (plans[k].patched) {
            again.push_back(k);  // a local file changed under the patch, or the index lied
        } else {
            return errf(Kind::integrity, "Zwischengespeicherte Datei wurde verändert.");
        }
    }
    if (!again.empty()) {
        for (size_t k : again) {
            ::unlink(dests[k].c_str());
            arrived[k] = 0;
            // What a patch counted stays counted: the file's bytes come once more.
            if (plans[k].patched) total += journal.Changes[k].File.Size;
        }
        WorkPool rechecks(n, checkJob);
        if (auto s = batch(*feed_, rechecks, again, nullptr, mainCounted); !s) return s;
        for (size_t k : again) {
            if (auto s = signedFile(rechecks, k); !s) return s;
        }
    }
    syncs.reset();
    for (const Status& st : synced) {
        if (!st) return st;
    }
    return {};
}

Status Engine::installChanges(const std::string& folder, const Journal& journal,
                              const std::vector<CheckedStamp>& checked,
                              const std::vector<std::optional<CheckedStamp>>& oldStamps, size_t& reached) {
    ProbePass pass(*this);
    auto txnFd = openDirBeneath(root_, folder, false);
    if (!txnFd) return std::unexpected(txnFd.error());
    const DirHandle txn = DirHandle::adopt(std::move(*txnFd), folder);
    UniqueFd rootFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) return sysErr("open", root_, errno);
    std::set<std::string> touchedDirs;
    const int64_t m = static_cast<int64_t>(journal.Changes.size());
    for (size_t l = 0; l < journal.Changes.size(); ++l) {
        const Change& c = journal.Changes[l];
        if (auto s = ensureStopped(); !s) return s;
        auto dst = OnDiskPath(root_, c.File.Path);
        if (!dst) return std::unexpected(dst.error());
        const std::string dir = parentDir(*dst);
        const std::string name = baseName(*dst);
        // The file's folder is made and opened element by element without following a link, the
        // file is looked at and both renames go through its descriptor: a folder swapped for a
        // link meanwhile cannot send a client file out of the root.
        auto dirFd = openDirBeneath(rootFd.get(), root_, dir, true);
        if (!dirFd) return std::unexpected(dirFd.error());
        const DirHandle dirH = DirHandle::adopt(std::move(*dirFd), dir);
        auto now = dirH.entry(name);
        if (!now) return std::unexpected(now.error());
        if (*now && S_ISLNK((*now)->st_mode)) {
            return errf(Kind::integrity, "Verknüpfungen sind im Clientpfad nicht erlaubt: " + *dst);
        }
        bool unchanged;
        if (c.Existed && l < oldStamps.size() && oldStamps[l] && stampFrom(*now) == oldStamps[l] &&
            oldStamps[l]->size == c.OldSize) {
            unchanged = true;  // not written, truncated or replaced since it was read
        } else if (c.Existed) {
            auto same = Matches(root_, *dst, c.OldSize, c.OldHash);
            if (!same) return std::unexpected(same.error());
            unchanged = *same;
        } else {
            unchanged = !now->has_value();
        }
        if (!unchanged) return errf(Kind::integrity, "Clientdatei wurde während des Updates verändert: " + c.File.Path);
        // The cached file must still be the one whose check passed: nothing unchecked is installed.
        if (l >= checked.size() || stampIn(txn, newEntry(l)) != checked[l]) {
            return errf(Kind::integrity, "Zwischengespeicherte Datei wurde verändert.");
        }
        if (auto s = ensureStopped(); !s) return s;

        reached = l + 1;
        if (c.Existed) {
            if (auto mv = ops_->rename(dirH, name, txn, oldEntry(l)); !mv) return mv;
        }
        if (auto mv = ops_->rename(txn, newEntry(l), dirH, name); !mv) return mv;
        touchedDirs.insert(dir);
        Report(protocol::stage::install, c.File.Path, static_cast<int64_t>(l) + 1, m);
        if (afterInstall) {
            if (auto a = afterInstall(l); !a) return a;
        }
    }
    // The renames must be on disk before the journal says they are.
    for (const auto& d : touchedDirs) syncDir(d);
    syncDir(folder);
    return {};
}

Status Engine::commit(const std::string& folder, Journal& journal, std::string_view bytes) {
    journal.Applied = true;
    if (auto w = writeJournal(folder, journal); !w) return w;
    return AtomicWrite(root_, installedPath(), bytes);
}

Result<Release> Engine::Update() {
    if (auto r = Recover(); !r) return std::unexpected(r.error());

    Report(protocol::stage::manifest, "", 0, 0);
    auto bytes = feed_->Manifest();
    if (!bytes) return std::unexpected(bytes.error());
    auto offered = validateNext(*bytes);
    if (!offered) return std::unexpected(offered.error());
    const Release& release = *offered;
    if (auto need = Outdated(release)) {
        return errf(Kind::outdated, "Dieses Paket ist veraltet (Updater-Stand " + std::string(compatVersion) +
                                        ", benötigt " + *need + "). Bitte lade das aktuelle Paket von " +
                                        VARNOK_DOWNLOAD_PAGE + " herunter.");
    }

    std::vector<std::optional<CheckedStamp>> oldStamps;
    auto examined = examine(release, oldStamps);
    if (!examined) return std::unexpected(examined.error());
    Journal& journal = *examined;
    if (journal.Changes.empty()) {
        if (auto w = AtomicWrite(root_, installedPath(), *bytes); !w) return std::unexpected(w.error());
        Report(protocol::stage::current, "", 1, 1);
        return release;
    }

    if (auto s = ensureStopped(); !s) return std::unexpected(s.error());
    int64_t total = 0;
    for (const Change& c : journal.Changes) total += c.File.Size;
    if (auto avail = freeSpace(root_); avail && *avail < static_cast<uint64_t>(total) + freeReserve) {
        return errf(Kind::disk, "Nicht genug freier Speicherplatz für das Update.");
    }

    auto suffix = randomHex(16);
    if (!suffix) return std::unexpected(suffix.error());
    const std::string folder = join(state_, std::string(txnPrefix) + *suffix);
    if (auto c = check(root_, folder); !c) return std::unexpected(c.error());
    if (::mkdir(folder.c_str(), 0755) != 0) return sysErr("mkdir", folder, errno);

    // From here every failure ends through the abort handler.
    bool journalWritten = false;
    const auto bail = [&](UpdErr cause) -> Result<Release> {
        auto r = abortUpdate(folder, journal, journalWritten, std::move(cause));
        return std::unexpected(r.error());
    };

    // The release the journal will name, written now and made durable with the downloads.
    if (auto w = writeNewFile(join(folder, releaseBundleName), *bytes); !w) return bail(w.error());
    std::vector<CheckedStamp> checked;
    if (auto d = downloadChanges(folder, release, journal, total, checked); !d) return bail(d.error());
    // Durable in one batch before the journal can name them.
    std::vector<std::string> staged{std::string(releaseBundleName)};
    for (size_t k = 0; k < journal.Changes.size(); ++k) staged.push_back(newEntry(k));
    if (auto s = syncFiles(folder, staged); !s) return bail(s.error());
    if (auto s = ensureStopped(); !s) return bail(s.error());
    if (auto w = writeJournal(folder, journal); !w) return bail(w.error());
    journalWritten = true;

    // Changes at or after `reached` were never touched; an abort leaves them out of the journal
    // it rolls back, so a file the player edited meanwhile does not block restoring the others.
    size_t reached = 0;
    Status done = installChanges(folder, journal, checked, oldStamps, reached);
    if (done) done = commit(folder, journal, *bytes);
    if (!done) {
        journal.Changes.resize(reached);
        return bail(done.error());
    }

    (void)RemoveOwnTree(root_, folder);  // a leftover is finished by the next recovery
    removeRootNotes();
    Report(protocol::stage::done, "", 1, 1);
    return release;
}

}  // namespace varnok
