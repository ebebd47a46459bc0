// Recovery of interrupted transactions, built as real folders the way a crash leaves them, and
// settled by the real `varnok-update verify` (offline: it recovers before it verifies).
#include <gtest/gtest.h>

#include "e2e_fixture.h"
#include "engine/journal.h"

namespace varnok {
namespace {

using nlohmann::json;
using testing::expectedState;
using testing::fileState;
using testing::Files;
using testing::Outcome;
using testing::snapshot;
using testing::TempDir;
using testing::writeFile;

// Lays out client folders as a crash in the middle of an update from release 1 to release 2 would
// leave them, runs the updater's verify command there and checks exit status, last JSON line and
// files on disk. Building a Scene writes the client of release 1 and works out the journal in
// memory; crashedAt then moves and writes the files, so it has to run before verify. An unapplied
// journal must lead back to A, an applied one to B. Where the files on disk no longer fit the
// journal, the run must end in an integrity error and keep the transaction folder.
const Files A = testing::with(testing::baseFiles("a"), {{"README.txt", "notes a"}, {"bgm/theme.mp3", "theme a"}});
// B changes four files, adds two, keeps the runtime and the music.
const Files B = testing::with(testing::baseFiles("b"),
                              {{"README.txt", "notes b"}, {"bgm/theme.mp3", "theme a"}, {"pack/new.pck", "new pack"},
                               {"config/mouse.cfg", "mouse"}});

// How far one change of the journal had got when the process died.
enum class Step { untouched, aside, installed };

// A client at release 1 whose update to release 2 was interrupted.
struct Scene {
    // notes.txt belongs to no release, so a recovery that touched files outside its journal would
    // show up in the state comparison.
    Scene() {
        writeFile(client / ".varnok-patcher/installed.bundle", testing::signRelease(testing::makeRelease(1, A)));
        testing::writeClient(client.path(), A);
        writeFile(client / "notes.txt", "the player's");
        // Files is a sorted map and makeRelease walks it the same way, so the changes get the
        // order of the release's file list. The index of a change also numbers its new- and old-
        // entries.
        for (const auto& [path, content] : B) {
            auto it = A.find(path);
            // Files with equal content in both releases get no change: the music, two DLLs and two
            // documents drop out of B's twelve files, which leaves seven changes.
            if (it != A.end() && it->second == content) continue;
            Change c{testing::entryFor(path, content), it != A.end(), 0, ""};
            // The size and hash of the previous file are what a backup can be checked against.
            // VarnokQX3.exe holds "exe a", so its OldSize is 5; a new file keeps 0 and an empty
            // hash.
            if (c.Existed) {
                c.OldSize = static_cast<int64_t>(it->second.size());
                c.OldHash = sha256Hex(it->second);
            }
            journal.Changes.push_back(c);
        }
        // Recovery accepts txn- followed by 32 lower-case hex digits. Only the path is set here;
        // the folder appears when a test first writes into it.
        txn = client / (".varnok-patcher/txn-" + std::string(32, '7'));
        releaseBundle = testing::signRelease(testing::makeRelease(2, B));
    }

    // Lays out the transaction folder: release.bundle, new-/old- entries and the client files
    // for each change's step, and the journal.
    void crashedAt(const std::vector<Step>& steps, bool applied) {
        // A failed ASSERT leaves only this helper, not the calling test, and it compiles only
        // because the helper returns void.
        ASSERT_EQ(steps.size(), journal.Changes.size());
        writeFile(txn + "/release.bundle", releaseBundle);
        for (size_t i = 0; i < steps.size(); ++i) {
            const Change& c = journal.Changes[i];
            // The journal holds release paths, while README.txt lies under Patchnotizen/ in the
            // client, so the path has to be translated before the file is moved.
            const std::string dst = testing::onDisk(client.path(), c.File.Path);
            const std::string fresh = B.at(c.File.Path);
            switch (steps[i]) {
                // The new content waits in the transaction folder and the client still has its
                // previous file, if there was one.
                case Step::untouched: writeFile(txn + "/" + newEntry(i), fresh); break;
                case Step::aside:
                    // For a file that existed, nothing is left at its path: the old content is in
                    // old-i and the new one still in new-i. For a new file this looks the same as
                    // untouched.
                    writeFile(txn + "/" + newEntry(i), fresh);
                    if (c.Existed) {
                        ASSERT_EQ(std::rename(dst.c_str(), (txn + "/" + oldEntry(i)).c_str()), 0);
                    }
                    break;
                case Step::installed:
                    // The previous file must be moved away before the new content is written, or
                    // it would be overwritten and old-i would be missing. No new-i is written,
                    // because installing moves that entry to its final path.
                    if (c.Existed) {
                        ASSERT_EQ(std::rename(dst.c_str(), (txn + "/" + oldEntry(i)).c_str()), 0);
                    }
                    writeFile(dst, fresh);
                    break;
            }
        }
        // The flag is set on a copy, so the scene's own journal stays as the constructor built it.
        Journal j = journal;
        j.Applied = applied;
        writeFile(txn + "/journal.json", encodeJournal(j));
    }

    // Gives the number used in the new- and old- names. An unknown path throws, so a typing error
    // in a test can't pick the wrong entry.
    size_t indexOf(const std::string& path) const {
        for (size_t i = 0; i < journal.Changes.size(); ++i) {
            if (journal.Changes[i].File.Path == path) return i;
        }
        throw std::runtime_error("no change for " + path);
    }

    Outcome verify() { return testing::runUpdater({"verify", "--root", client.path(), "--json"}, ""); }

    // The expected files are those of the release plus the player's notes, so a lost notes.txt or
    // a leftover new file breaks the comparison.
    std::map<std::string, std::string> stateOf(const Files& f) { return expectedState(f, {{"notes.txt", "the player's"}}); }

    TempDir client;
    Journal journal;
    std::string txn, releaseBundle;
};

// GoogleTest builds a new fixture for each test, so each starts from its own Scene. Scene stays a
// separate type so that a table test can build more of them.
class Recovery : public ::testing::Test, public Scene {};

// Changes in release order: README.txt, VarnokQX3.exe, config/mouse.cfg (new), pack/locale.pck,
// pack/new.pck (new), pack/root.pck, pack/uiscript.pck.
TEST_F(Recovery, UnappliedJournalIsRolledBackFromWhereverTheCrashStoppedIt) {
    using enum Step;
    // A crash between the two renames of pack/locale.pck: its previous file aside, nothing at its
    // path; the changes before it installed (one of them a new file), those after it untouched.
    ASSERT_EQ(indexOf("pack/locale.pck"), 3u);
    // Undoing this change means deleting a file, not bringing one back, so the test covers both
    // ways of rolling back.
    ASSERT_FALSE(journal.Changes[2].Existed);
    crashedAt({installed, installed, installed, aside, untouched, untouched, untouched}, false);
    ASSERT_FALSE(testing::exists(client / "pack/locale.pck"));
    Outcome o = verify();
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.last(), json::parse(R"({"type":"ready","serial":1})"));
    // Equality with A also proves that config/mouse.cfg is gone again and that pack/locale.pck
    // came back from old-3.
    EXPECT_EQ(fileState(client.path()), stateOf(A));
    EXPECT_FALSE(testing::hasTxnFolder(client.path()));
}

TEST_F(Recovery, AppliedJournalCompletesTheInstalledBundle) {
    using enum Step;
    // All files are in place and only installed.bundle is out of date, so recovery has to go
    // forward and put the transaction's release.bundle there.
    crashedAt(std::vector<Step>(journal.Changes.size(), installed), true);
    // installed.bundle still names release 1.
    Outcome o = verify();
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.last(), json::parse(R"({"type":"ready","serial":2})"));
    EXPECT_EQ(testing::readFile(client / ".varnok-patcher/installed.bundle"), releaseBundle);
    EXPECT_EQ(fileState(client.path()), stateOf(B));
    EXPECT_FALSE(testing::hasTxnFolder(client.path()));
}

// Without a journal there is no record of a moved client file, so nothing is rolled back and the
// prepared entries can go.
TEST_F(Recovery, FolderWithoutJournalIsRemovedAndTheClientLeftAlone) {
    writeFile(txn + "/new-0", B.at("README.txt"));
    writeFile(txn + "/release.bundle", releaseBundle);
    Outcome o = verify();
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(fileState(client.path()), stateOf(A));
    EXPECT_FALSE(testing::hasTxnFolder(client.path()));
}

TEST_F(Recovery, RefusesToGuessAndKeepsEverySavedFile) {
    using enum Step;
    // The rollback test recovers cleanly from these same steps, so a refusal below comes from the
    // one thing a case alters afterwards.
    const std::vector<Step> midway{installed, installed, installed, aside, untouched, untouched, untouched};
    struct Case {
        const char* name;
        std::function<void(Scene&)> arrange;
        std::string msg;
    };
    const Case cases[] = {
        {"an installed file replaced by the player",
         [&](Scene& r) {
             r.crashedAt(midway, false);
             // The content is neither "exe a" nor "exe b". Putting old-1 back would destroy
             // something that exists nowhere else.
             writeFile(r.client / "VarnokQX3.exe", "a third content");
         },
         "Datei wurde außerhalb des Updaters verändert; Sicherung bleibt erhalten: VarnokQX3.exe"},
        {"a new file edited after it was installed",
         [&](Scene& r) {
             r.crashedAt(midway, false);
             // Rolling back a new file deletes it, and there is no backup of the edited content.
             writeFile(r.client / "config/mouse.cfg", "edited");
         },
         "Neue Datei wurde extern verändert; kein automatisches Löschen: config/mouse.cfg"},
        {"a damaged backup",
         [&](Scene& r) {
             r.crashedAt(midway, false);
             // The installed file is still the right one here; it is old-1 that no longer matches
             // the OldHash in the journal.
             writeFile(r.txn + "/" + oldEntry(r.indexOf("VarnokQX3.exe")), "not the previous file");
         },
         "Sicherung ist beschädigt; manuelle Wiederherstellung erforderlich."},
        {"an untouched file changed meanwhile",
         [&](Scene& r) {
             r.crashedAt(midway, false);
             // This change has no old- entry, because its file was never moved, so the previous
             // content can't be brought back from anywhere.
             writeFile(r.client / "pack/root.pck", "changed by someone");
         },
         "Ursprungsdatei kann nicht sicher wiederhergestellt werden: pack/root.pck"},
        {"an applied installation changed afterwards",
         [&](Scene& r) {
             r.crashedAt(std::vector<Step>(r.journal.Changes.size(), installed), true);
             writeFile(r.client / "pack/new.pck", "changed");
         },
         "Abgeschlossene Installation wurde verändert; Sicherung bleibt für eine manuelle Prüfung erhalten."},
        {"an applied journal without its release",
         [&](Scene& r) {
             r.crashedAt(std::vector<Step>(r.journal.Changes.size(), installed), true);
             ::unlink((r.txn + "/release.bundle").c_str());
         },
         "Wiederherstellungsbeleg ist ungültig."},
        {"the same path twice in different case",
         [&](Scene& r) {
             Journal j;
             // The two paths differ only in case and would name one file on Windows, so they count
             // as the same path.
             j.Changes.push_back(Change{testing::entryFor("pack/Map.pck", "x"), false, 0, ""});
             j.Changes.push_back(Change{testing::entryFor("pack/map.pck", "y"), false, 0, ""});
             writeFile(r.txn + "/journal.json", encodeJournal(j));
         },
         "Ungültiger Wiederherstellungspfad."},
        {"31 hex characters",
         [&](Scene& r) { writeFile(r.client / (".varnok-patcher/txn-" + std::string(31, 'a') + "/x"), ""); },
         "Unbekannter Wiederherstellungsordner."},
        {"upper-case hex",
         [&](Scene& r) { writeFile(r.client / (".varnok-patcher/txn-" + std::string(32, 'A') + "/x"), ""); },
         "Unbekannter Wiederherstellungsordner."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its folders for good, so it needs a Scene of its own and leaves the
        // fixture's unused.
        Scene r;
        c.arrange(r);
        Outcome o = r.verify();
        EXPECT_EQ(o.status, 4) << o.out << o.err;
        EXPECT_EQ(o.last()["kind"], "integrity");
        EXPECT_EQ(o.last()["msg"], c.msg);
        // The folder stays with its journal for a manual repair, and a second run says the same.
        EXPECT_TRUE(testing::hasTxnFolder(r.client.path()));
        // Taken after the first run, which may already have settled some changes before it
        // refused. The snapshot leaves out the state folder, so this compares the client's files
        // only.
        const auto after = snapshot(r.client.path());
        Outcome again = r.verify();
        EXPECT_EQ(again.last()["msg"], c.msg);
        EXPECT_EQ(snapshot(r.client.path()), after);
    }
}

TEST_F(Recovery, RefusedFileIsNeverOverwrittenAndItsBackupStays) {
    using enum Step;
    crashedAt({installed, installed, installed, aside, untouched, untouched, untouched}, false);
    // Rollback works from the last change to the first: it restores pack/locale.pck, change 3,
    // before it stops at this file, change 1.
    writeFile(client / "VarnokQX3.exe", "a third content");
    Outcome o = verify();
    ASSERT_EQ(o.status, 4);
    EXPECT_EQ(testing::readFile(client / "VarnokQX3.exe"), "a third content");
    EXPECT_EQ(testing::readFile(txn + "/" + oldEntry(indexOf("VarnokQX3.exe"))), A.at("VarnokQX3.exe"));
    EXPECT_TRUE(testing::exists(txn + "/journal.json"));
    // The changes after it were settled before rollback reached it; nothing of them was lost.
    EXPECT_EQ(testing::readFile(client / "pack/locale.pck"), A.at("pack/locale.pck"));
}

TEST_F(Recovery, EntriesThatAreNoTransactionFoldersAreLeftAlone) {
    writeFile(client / ".varnok-patcher/txn-notes", "a file, not a folder");
    TempDir elsewhere;
    writeFile(elsewhere / "journal.json", "{}");
    // The name is well formed, so only being a link keeps recovery out. Had it been followed, the
    // journal.json behind it would have been read or removed.
    ASSERT_EQ(symlink(elsewhere.path().c_str(), (client / (".varnok-patcher/txn-" + std::string(32, 'b'))).c_str()), 0);
    Outcome o = verify();
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_TRUE(testing::exists(client / ".varnok-patcher/txn-notes"));
    EXPECT_EQ(testing::readFile(elsewhere / "journal.json"), "{}");
}

}  // namespace
}  // namespace varnok
