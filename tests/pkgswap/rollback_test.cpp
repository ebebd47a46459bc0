// Swapping the kept package back: the whole road, the refusals before anything moves, and the
// failures that undo their own work or leave the journal for the next start.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include <gtest/gtest.h>

#include "swap_fixture.h"
#include "pkgswap/backups.h"

namespace varnok {
namespace {

using namespace varnok::testing;

// A finished swap from 1.2.0 to 1.3.0 whose previous package waits in the store.
struct RollbackFixture : SwapFixture {
    // Path that apply() returned: where the 1.2.0 package lies after the swap. The record's Old
    // must name the same path.
    std::string kept;
    RollbackFixture() {
        // gtest's ASSERT macros cannot be used in a constructor, so a failed swap throws instead.
        // Without a finished swap there would be nothing to roll back.
        auto r = apply();
        if (!r) throw std::runtime_error(r.error().msg);
        kept = *r;
    }
    // The kept copy is back in the store and still the one the record names.
    void expectKeptInStore(const std::string& ctx) {
        // ASSERT_TRUE leaves this helper but not the calling test, which goes on with its next
        // check.
        auto rec = readRecord(st);
        ASSERT_TRUE(rec) << ctx;
        EXPECT_EQ(rec->Old, kept) << ctx;
        // The label "current" belongs to 1.2.0, the package installed before the swap, and "new"
        // to 1.3.0. After a successful rollback it is therefore pkg that carries "current".
        EXPECT_EQ(tag(kept), "current") << ctx;
    }
};

// Folders under every name a copy of pkg + suffix + version could get in the next seconds.
void blockStampedNames(const std::string& prefix) {
    // The code under test takes its time stamp later than this call. One folder for each second
    // from now - 1 to now + 30, 32 in all, meets that stamp as long as it is taken within half a
    // minute.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 1; t <= now + 30; ++t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        // Local time to the second: eight digits, a hyphen and six digits. The names collide only
        // while this format and the local zone match those of the code under test.
        std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
        mkdirs(prefix + buf);
    }
}

TEST(RollbackLinux, PutsTheKeptPackageBackOnBothPaths) {
    for (bool exchange : {true, false}) {
        RollbackFixture f;
        // With the exchange refused, the rollback has to manage with plain renames and still end
        // in the same state.
        if (!exchange) f.ops.onExchange = noExchange;
        auto r = RollbackLinux(f.ops, f.st, f.pkg);
        ASSERT_TRUE(r) << r.error().msg;
        // The empty string means that nothing was left lying: 1.3.0 was set aside and then
        // deleted. If it has to stay, the result is its path instead.
        EXPECT_EQ(*r, "") << exchange;
        EXPECT_EQ(SwapFixture::tag(f.pkg), "current") << exchange;
        // The note names the version that was left, not the one that came back.
        EXPECT_EQ(readFile(f.st.path("skip-version")), "1.3.0\n") << exchange;
        EXPECT_FALSE(exists(f.st.path("last-swap.json"))) << exchange;
        EXPECT_FALSE(journalPending(f.st)) << exchange;
        EXPECT_EQ(f.leftovers(), std::vector<std::string>{}) << exchange;
        EXPECT_TRUE(entries(f.st.storeDir()).empty()) << exchange;
    }
}

TEST(RollbackLinux, RefusalsBeforeAnythingMoves) {
    struct Case {
        const char* name;
        // Runs after the finished swap and before the rollback, on a fixture of its own, so no
        // case sees the damage of another.
        std::function<void(RollbackFixture&)> arrange;
        Kind kind;
        std::string msg;  // the message starts with it
        // True asks that the record and the kept copy still match after the refusal. False leaves
        // this unchecked, as in the cases that remove the record or the copy themselves.
        bool keptStaysInStore;
    };
    const Case cases[] = {
        {"game runs", [](RollbackFixture& f) { f.ops.onGameRunning = [] { return true; }; }, Kind::game_running,
         "Bitte VarnokQX3 vollständig schließen.", true},
        {"journal pending", [](RollbackFixture& f) { writeFile(f.st.path("swap.journal"), "{}"); }, Kind::other,
         "Ein unterbrochener Pakettausch ist noch offen (", true},
        {"no record", [](RollbackFixture& f) { ::unlink(f.st.path("last-swap.json").c_str()); }, Kind::other,
         "Kein früheres Paket gespeichert.", false},
        {"record of another package",
         [](RollbackFixture& f) {
             // The changed record goes through writeRecord, so it stays well formed and differs in
             // the package path alone. Old still names the kept copy.
             SwapRecord r = *readRecord(f.st);
             r.Package = f.parent + "/Other";
             ASSERT_TRUE(writeRecord(f.st, r));
         },
         Kind::other, "Sicherungsvermerk passt nicht zu diesem Paketordner.", true},
        {"record with a bad version",
         [](RollbackFixture& f) {
             SwapRecord r = *readRecord(f.st);
             // Two parts where 1.3.0 has three are enough for the record to be refused.
             r.To = "1.3";
             ASSERT_TRUE(writeRecord(f.st, r));
         },
         Kind::other, "Sicherungsvermerk passt nicht zu diesem Paketordner.", false},
        {"kept copy gone",
         [](RollbackFixture& f) { std::filesystem::remove_all(f.kept); },
         Kind::other, "Sicherungsvermerk passt nicht zu diesem Paketordner.", false},
        {"kept copy incomplete",
         [](RollbackFixture& f) {
             // An empty folder with the kept copy's own name is made beside the package, and the
             // record is pointed at it. The folder exists, so the refusal is a different one from
             // the case where the copy is gone: here the package inside is missing.
             mkdirs(f.parent + "/" + std::filesystem::path(f.kept).filename().string());
             std::filesystem::remove_all(f.kept);
             SwapRecord r = *readRecord(f.st);
             r.Old = f.parent + "/" + std::filesystem::path(f.kept).filename().string();
             ASSERT_TRUE(writeRecord(f.st, r));
         },
         Kind::other, "Früheres Paket fehlt: ", false},
        {"aside name taken",
         [](RollbackFixture& f) { blockStampedNames(f.pkg + ".rolledback-1.3.0-"); }, Kind::other,
         "Ablageordner existiert bereits: " , true},
    };
    for (const auto& c : cases) {
        RollbackFixture f;
        c.arrange(f);
        // Taken after arrange and compared after the call: the same identity shows the very same
        // folder at pkg, not a copy with equal content.
        const FileID before = idOf(f.pkg);
        auto r = RollbackLinux(f.ops, f.st, f.pkg);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        // The rest of some messages holds paths or time stamps that change with each run, so only
        // the start is compared.
        EXPECT_TRUE(r.error().msg.starts_with(c.msg)) << c.name << ": " << r.error().msg;
        EXPECT_EQ(idOf(f.pkg), before) << c.name;
        EXPECT_EQ(SwapFixture::tag(f.pkg), "new") << c.name;
        // A refused rollback must not mark 1.3.0 as a version to skip, since it is still the one
        // in use.
        EXPECT_FALSE(exists(f.st.path("skip-version"))) << c.name;
        if (c.keptStaysInStore) f.expectKeptInStore(c.name);
    }
}

TEST(RollbackLinux, FailedRenamesUndoThemselvesOrLeaveTheJournal) {
    // Rename 1 brings the kept copy home from the store; the swap's own renames follow.
    struct Case {
        const char* name;
        bool exchange;
        RenameFn rename;
        std::string msgStart;
        // Also decides whether RecoverSwap is run below; without a journal the rollback must have
        // cleaned up by itself.
        bool journalStays;
        bool rolledBack;  // where recovery ends: the previous package in place
    };
    // Without the exchange, rename 2 sets the current version aside and rename 3 puts the previous
    // one in its place. failRename(3) fails that call alone, so the way back works; failRename(3,
    // true) fails the way back too. With the exchange the packages have already changed places
    // when rename 2 fails.
    const Case cases[] = {
        {"first rename fails", false, failRename(2), "rename ", false, false},
        {"second rename fails, way back works", false, failRename(3), "rename ", false, false},
        {"second rename fails, way back blocked", false, failRename(3, true), "Rückweg fehlgeschlagen: rename ", true,
         false},
        {"exchanged, current not set aside", true, failRename(2),
         "Früheres Paket ist aktiv, aktuelles noch nicht abgelegt (wird beim nächsten Start nachgeholt): rename ", true,
         true},
    };
    for (const auto& c : cases) {
        RollbackFixture f;
        if (!c.exchange) f.ops.onExchange = noExchange;
        f.ops.onRename = c.rename;
        auto r = RollbackLinux(f.ops, f.st, f.pkg);
        // The hook keeps its count between calls, so with andAfter set it would fail the renames
        // of the recovery as well.
        f.ops.onRename = nullptr;
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().msg.starts_with(c.msgStart)) << c.name << ": " << r.error().msg;
        EXPECT_EQ(journalPending(f.st), c.journalStays) << c.name;
        if (c.journalStays) {
            // Recovery can end either way: a blocked way back is completed and leaves 1.3.0 in
            // place, while an exchange that already happened is carried through to 1.2.0.
            auto rec = RecoverSwap(f.ops, f.st);
            ASSERT_TRUE(rec) << c.name << ": " << rec.error().msg;
            EXPECT_FALSE(journalPending(f.st)) << c.name;
        }
        if (c.rolledBack) {
            EXPECT_EQ(SwapFixture::tag(f.pkg), "current") << c.name;
            EXPECT_EQ(readFile(f.st.path("skip-version")), "1.3.0\n") << c.name;
        } else {
            EXPECT_EQ(SwapFixture::tag(f.pkg), "new") << c.name;
            f.expectKeptInStore(c.name);
            EXPECT_EQ(f.leftovers(), std::vector<std::string>{}) << c.name;
        }
    }
}

TEST(ApplyLinux, AnOccupiedOldCopyNameStopsTheSwap) {
    SwapFixture f;
    // apply() passes "1.2.0-linux" as the old version, but the folder name carries 1.2.0 without
    // the suffix.
    blockStampedNames(f.pkg + ".old-1.2.0-");
    // Listed after the blocking folders are made, so the later comparison shows that the refused
    // swap neither added nor removed anything beside the package.
    const auto blockers = f.leftovers();
    const FileID before = idOf(f.pkg);
    auto r = f.apply();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().msg.starts_with("Sicherungsordner existiert bereits: " + f.pkg + ".old-1.2.0-"))
        << r.error().msg;
    EXPECT_EQ(idOf(f.pkg), before);
    EXPECT_EQ(f.leftovers(), blockers);
    EXPECT_FALSE(journalPending(f.st));
}

}  // namespace
}  // namespace varnok

namespace varnok {
namespace {

using namespace varnok::testing;

TEST(SwapBookkeeping, FailuresAfterTheFoldersMovedAreLeftForTheNextStart) {
    {
        // The record cannot be written: the swap stands, the journal stays for the recovery.
        SwapFixture f;
        // A folder where the file belongs makes the write fail whatever rights the test runs with.
        mkdirs(f.st.path("last-swap.json"));
        ::testing::internal::CaptureStderr();
        auto r = f.apply();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The folders have already moved, so the caller gets a success and the trouble is reported
        // on stderr alone.
        ASSERT_TRUE(r) << r.error().msg;
        EXPECT_TRUE(err.starts_with("varnok-update: other: Tausch erfolgreich, Vermerk wird beim nächsten Start "
                                    "geschrieben: "))
            << err;
        EXPECT_EQ(SwapFixture::tag(f.pkg), "new");
        EXPECT_EQ(SwapFixture::tag(*r), "current");
        EXPECT_TRUE(journalPending(f.st));
        ::rmdir(f.st.path("last-swap.json").c_str());
        // With the blocking folder removed, the recovery can write the missing record and close
        // the journal.
        auto rec = RecoverSwap(f.ops, f.st);
        ASSERT_TRUE(rec) << rec.error().msg;
        EXPECT_FALSE(journalPending(f.st));
        ASSERT_TRUE(readRecord(f.st));
        EXPECT_EQ(SwapFixture::tag(readRecord(f.st)->Old), "current");
    }
    {
        // skip-version cannot be written: the rollback stands, the journal stays.
        RollbackFixture f;
        mkdirs(f.st.path("skip-version"));
        ::testing::internal::CaptureStderr();
        auto r = RollbackLinux(f.ops, f.st, f.pkg);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << r.error().msg;
        EXPECT_TRUE(err.starts_with("varnok-update: other: Rückkehr erfolgreich, Abschluss wird beim nächsten Start "
                                    "nachgeholt: "))
            << err;
        EXPECT_EQ(SwapFixture::tag(f.pkg), "current");
        // Here the result is not empty: 1.3.0 still lies where it was set aside, as the rollback
        // was not concluded.
        EXPECT_EQ(SwapFixture::tag(*r), "new");
        EXPECT_TRUE(journalPending(f.st));
        ::rmdir(f.st.path("skip-version").c_str());
        ASSERT_TRUE(RecoverSwap(f.ops, f.st));
        EXPECT_FALSE(journalPending(f.st));
        EXPECT_EQ(readFile(f.st.path("skip-version")), "1.3.0\n");
    }
    {
        // The version set aside holds a file of the user's: it is not deleted, and the result says where it lies.
        RollbackFixture f;
        writeFile(f.pkg + "/notes.txt", "mine");
        ::testing::internal::CaptureStderr();
        auto r = RollbackLinux(f.ops, f.st, f.pkg);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << r.error().msg;
        EXPECT_TRUE(err.starts_with("varnok-update: other: abgelegte Version bleibt vorerst liegen: ")) << err;
        EXPECT_NE(err.find("notes.txt"), std::string::npos) << err;
        // A leftover folder is no unfinished swap, so unlike in the two blocks above nothing waits
        // for the recovery.
        EXPECT_FALSE(journalPending(f.st));
        EXPECT_EQ(SwapFixture::tag(f.pkg), "current");
        // The result names the place where the set-aside version really lies.
        EXPECT_TRUE(ownBackupName(std::filesystem::path(*r).filename().string(), "VarnokQX3")) << *r;
        EXPECT_EQ(readFile(*r + "/notes.txt"), "mine");
    }
}

}  // namespace
}  // namespace varnok
