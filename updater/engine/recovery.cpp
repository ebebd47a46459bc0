// Crash recovery: every transaction folder is settled from its journal alone. An applied
// transaction is verified and completed; any other is rolled back exactly. Whenever the disk does
// not look like a state the transaction can leave, nothing is guessed: the folder stays.
#include <cerrno>
#include <cstdio>

#include "engine/engine.h"
#include "fs/fileinfo.h"
#include "fs/listing.h"
#include "fs/paths.h"
#include "fs/read_bounded.h"
#include "fs/makedirs.h"
#include "fs/atomic_write.h"
#include "fs/beneath.h"
#include "fs/dir_handle.h"
#include "fs/hash.h"
#include "fs/own_tree.h"
#include "fs/saferoot.h"
#include "trust/client_paths.h"

namespace varnok {


namespace {

// Folds a failed comparison into "no match", for places where a file that cannot be verified must
// stop the work just like a wrong one.
bool matchesOrNo(const std::string& root, const std::string& path, int64_t size, const std::string& digest) {
    auto m = Matches(root, path, size, digest);
    return m && *m;
}

}  // namespace

// Refuses anything but a regular file of at most maxJournalBytes before reading it, then leaves
// the content to decodeJournal.
Result<Journal> Engine::readJournal(const std::string& folder) {
    const std::string path = join(folder, journalName);
    if (auto c = check(root_, path); !c) return std::unexpected(c.error());
    const auto st = lookAt(path);
    const auto bad = [] { return errf(Kind::integrity, "Wiederherstellungsprotokoll ungültig."); };
    if (!st || !S_ISREG(st->st_mode) || st->st_size > maxJournalBytes) return bad();
    auto text = readBounded(path, static_cast<size_t>(maxJournalBytes), true);
    if (!text) return std::unexpected(text.error());
    // The size is tested again on the bytes actually read, since the file may have changed after
    // the first look.
    if (static_cast<int64_t>(text->size()) > maxJournalBytes) return bad();
    return decodeJournal(*text);
}

Status Engine::writeJournal(const std::string& folder, const Journal& journal) {
    return AtomicWrite(root_, join(folder, journalName), encodeJournal(journal));
}

// Undoes the changes one at a time and stops at the first doubt, leaving the folder and its
// backups in place. A later run can start over: a change already undone has no old-<n> left, or no
// file at the path, so it is only checked or passed by.
Status Engine::rollback(const std::string& folder, const Journal& journal) {
    ProbePass pass(*this);
    if (auto s = ensureStopped(); !s) return s;
    // Runs from the last change to the first; with three changes n is 2, 1, 0. The same n names
    // the old- and new- entries, so the journal's order must not be altered.
    for (size_t n = journal.Changes.size(); n-- > 0;) {
        const Change& c = journal.Changes[n];
        if (auto s = ensureStopped(); !s) return s;
        auto dst = InRootOnDisk(root_, c.File.Path);
        if (!dst) return std::unexpected(dst.error());
        const std::string old = join(folder, oldEntry(n));
        if (auto s = check(root_, old); !s) return s;

        if (c.Existed) {
            if (lookAt(old)) {
                // The backup is verified before anything at the client path is replaced; a damaged
                // one would destroy the only other copy.
                if (!matchesOrNo(root_, old, c.OldSize, c.OldHash)) {
                    return errf(Kind::integrity, "Sicherung ist beschädigt; manuelle Wiederherstellung erforderlich.");
                }
                if (lookAt(*dst)) {
                    // Both versions are acceptable at the path: the new one if the install got
                    // that far, the old one if it did not. A comparison that fails is returned as
                    // its own error, not reported as a foreign change.
                    auto isNew = Matches(root_, *dst, c.File.Size, c.File.SHA256);
                    if (!isNew) return std::unexpected(isNew.error());
                    auto isOld = Matches(root_, *dst, c.OldSize, c.OldHash);
                    if (!isOld) return std::unexpected(isOld.error());
                    // A foreign file is never overwritten.
                    if (!*isNew && !*isOld) {
                        return errf(Kind::integrity,
                                    "Datei wurde außerhalb des Updaters verändert; Sicherung bleibt erhalten: " +
                                        c.File.Path);
                    }
                }
                // Asked again because hashing large files takes time, in which a client may have
                // started.
                if (auto s = ensureStopped(); !s) return s;
                // Through descriptors of both folders, opened without following a link.
                auto txn = openDirBeneath(root_, folder, false);
                if (!txn) return std::unexpected(txn.error());
                auto dir = openDirBeneath(root_, parentDir(*dst), true);
                if (!dir) return std::unexpected(dir.error());
                const DirHandle from = DirHandle::adopt(std::move(*txn), folder);
                const DirHandle to = DirHandle::adopt(std::move(*dir), parentDir(*dst));
                if (auto mv = ops_->rename(from, oldEntry(n), to, baseName(*dst)); !mv) return mv;
                syncDir(parentDir(*dst));
            }
            // Never moved, or moved back just now: the previous file must be in place.
            auto back = Matches(root_, *dst, c.OldSize, c.OldHash);
            if (!back) return std::unexpected(back.error());
            // This also catches a previous file that is missing with no backup, and a rename that
            // did not leave the expected content.
            if (!*back) {
                return errf(Kind::integrity, "Ursprungsdatei kann nicht sicher wiederhergestellt werden: " + c.File.Path);
            }
            continue;
        }

        // The file did not exist before. Only when new-<i> is gone did this transaction put what
        // is at the path there; otherwise it belongs to someone else and stays.
        const std::string fresh = join(folder, newEntry(n));
        if (auto s = check(root_, fresh); !s) return s;
        if (lookAt(*dst) && !lookAt(fresh)) {
            auto ours = Matches(root_, *dst, c.File.Size, c.File.SHA256);
            if (!ours) return std::unexpected(ours.error());
            if (!*ours) {
                return errf(Kind::integrity, "Neue Datei wurde extern verändert; kein automatisches Löschen: " + c.File.Path);
            }
            // As in the restoring branch, the client is checked once more after hashing and right
            // before the path changes.
            if (auto s = ensureStopped(); !s) return s;
            auto dir = openDirBeneath(root_, parentDir(*dst), false);
            if (!dir) return std::unexpected(dir.error());
            // Removes the name relative to the opened folder, so a parent swapped after the open
            // cannot redirect the deletion.
            if (::unlinkat(dir->get(), baseName(*dst).c_str(), 0) != 0) return sysErr("remove", *dst, errno);
            syncDir(parentDir(*dst));
        }
    }
    return {};
}

// Settles the transaction folders one after another; the first error ends the run, so folders
// after it stay untouched until the next call.
Status Engine::Recover() {
    if (auto c = check(root_, state_); !c) return c;
    auto names = listDir(state_);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        if (!name.starts_with(txnPrefix)) continue;
        const std::string folder = join(state_, name);
        const auto st = lookAt(folder);
        // An entry that has the prefix but is not a real folder is passed over, while a folder
        // with a malformed name stops recovery below.
        if (!st || !S_ISDIR(st->st_mode)) continue;
        if (auto c = check(root_, folder); !c) return c;
        if (!validTxnName(name)) return errf(Kind::integrity, "Unbekannter Wiederherstellungsordner.");

        if (lookAt(join(folder, journalName))) {
            auto journal = readJournal(folder);
            if (!journal) return std::unexpected(journal.error());
            if (journal->Applied) {
                const std::string bundlePath = join(folder, releaseBundleName);
                if (auto c = check(root_, bundlePath); !c) return c;
                const auto bst = lookAt(bundlePath);
                const auto bad = [] { return errf(Kind::integrity, "Wiederherstellungsbeleg ist ungültig."); };
                if (!bst || !S_ISREG(bst->st_mode) || bst->st_size > maxStoredBundle) return bad();
                auto bytes = readBounded(bundlePath, static_cast<size_t>(maxStoredBundle), true);
                if (!bytes) return std::unexpected(bytes.error());
                if (static_cast<int64_t>(bytes->size()) > maxStoredBundle) return bad();
                // The stored bundle goes through validateNext before its file list is used, so the
                // journal's changes are measured against a validated release.
                auto release = validateNext(*bytes);
                if (!release) return std::unexpected(release.error());
                // Each change must be both listed in the release and present on disk with the
                // right size and digest. The journal's word that it was applied is not enough.
                for (const Change& c : journal->Changes) {
                    bool listed = false;
                    for (const ReleaseFile& f : release->Files) {
                        if (SameFile(f, c.File)) {
                            listed = true;
                            break;
                        }
                    }
                    auto dst = InRootOnDisk(root_, c.File.Path);
                    if (!dst) return std::unexpected(dst.error());
                    if (!listed || !matchesOrNo(root_, *dst, c.File.Size, c.File.SHA256)) {
                        return errf(Kind::integrity,
                                    "Abgeschlossene Installation wurde verändert; Sicherung bleibt für eine manuelle "
                                    "Prüfung erhalten.");
                    }
                }
                // Recorded only after every change has been verified, and before the folder goes.
                // If the process stops between the two, the next run finds the same journal and
                // bundle and repeats these steps.
                if (auto w = AtomicWrite(root_, installedPath(), *bytes); !w) return w;
            } else {
                if (auto r = rollback(folder, *journal); !r) return r;
            }
        }
        // Without a journal the transaction never touched the client.
        if (auto r = RemoveOwnTree(root_, folder); !r) return r;
    }
    return {};
}

}  // namespace varnok
