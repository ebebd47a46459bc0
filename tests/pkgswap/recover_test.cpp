// Interrupted swaps and rollbacks: each crash point is produced by stopping a child process right
// there, and the next recovery must reach the state its journal leads to. States that do not
// match the journal are left exactly as they are.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "swap_fixture.h"
#include "pkgswap/backups.h"

namespace varnok {
namespace {

using namespace varnok::testing;

// Ends the child in place of the exchange, so the folders stay as they were at that moment. _exit
// runs no destructors or exit handlers, so nothing in the child can tidy up and the parent finds
// what a crash would leave.
void stopAtExchange(TestOps& o) {
    o.onExchange = [](const Move&) -> Status { ::_exit(kStopped); };
}
// Lets the real exchange happen and stops before its caller sees the result. A failed exchange
// exits with 1, so the caller's kStopped assertion fails instead of the test going on from a state
// that was not reached.
void stopAfterExchange(TestOps& o) {
    o.onExchange = [](const Move& m) -> Status {
        auto r = m.exchange();
        ::_exit(r ? kStopped : 1);
    };
}

// What lies at the three paths a journal names, by package tag. An empty string means there is no
// tagged package there, so {"", "current", "new"} is a swap caught between its two renames.
struct Layout {
    std::string pkg, old, third;  // "current", "new" or "" at Package, Old, New (or Aside)
    bool operator==(const Layout&) const = default;
};
// Lets gtest print a mismatch as {new||current} instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Layout& l) {
    return o << "{" << l.pkg << "|" << l.old << "|" << l.third << "}";
}

// The third slot depends on the operation: an apply brings its package from New, a rollback puts
// the replaced one at Aside. It works from the paths in the parsed journal, so it can still be
// used once the journal file is gone.
Layout layoutOf(const SwapJournal& j) {
    return {SwapFixture::tag(j.Package), SwapFixture::tag(j.Old),
            SwapFixture::tag(j.Op == SwapOp::apply ? j.New : j.Aside)};
}

TEST(RecoverSwap, EveryCrashPointOfASwapEndsInAKnownState) {
    struct Case {
        const char* point;
        std::function<void(TestOps&)> arrange;  // replaces steps inside the child
        Layout stopped;
        bool forward;  // recovery completes the swap, else it undoes it
    };
    // The direction follows from what is at Package when the child stops: "new" there means the
    // swap is finished, while "current" or nothing means it is undone. With an exchange, the
    // single rename that follows takes the previous package from New to Old. With noExchange,
    // rename 1 goes from Package to Old and rename 2 from New to Package, so both paths end in
    // {new|current|}.
    const Case cases[] = {
        {"journal-written", stopAtExchange, {"current", "", "new"}, false},
        {"journal-written, two renames",
         [](TestOps& o) {
             o.onExchange = noExchange;
             o.onRename = [](const Move&) -> Status { ::_exit(kStopped); };
         },
         {"current", "", "new"}, false},
        {"after-first-rename",
         [](TestOps& o) {
             o.onExchange = noExchange;
             o.onRename = stopAfterRename(1);
         },
         {"", "current", "new"}, false},
        {"after-exchange", stopAfterExchange, {"new", "", "current"}, true},
        {"after-swap, exchange path", [](TestOps& o) { o.onRename = stopAfterRename(1); }, {"new", "current", ""}, true},
        {"after-swap, two renames",
         [](TestOps& o) {
             o.onExchange = noExchange;
             o.onRename = stopAfterRename(2);
         },
         {"new", "current", ""}, true},
    };
    for (const auto& c : cases) {
        SwapFixture f;
        // Holds the version being swapped to. A completed swap must remove the file and an undone
        // one must leave its text alone, so it shows which way the recovery went.
        writeFile(f.st.path("skip-version"), "1.3.0\n");
        // Identity rather than content: an undo has to put the very same folder back, and a copy
        // with equal files would not pass.
        const FileID before = idOf(f.pkg);
        // The hooks are set inside the child, so f.ops in the parent stays unhooked and the
        // recovery below runs with the ordinary steps. Exit 0 or 1 means apply returned without
        // reaching the stop.
        ASSERT_EQ(inChild([&] {
                      c.arrange(f.ops);
                      auto r = f.apply();
                      ::_exit(r ? 0 : 1);
                  }),
                  kStopped)
            << c.point;
        auto j = f.journal();
        ASSERT_TRUE(j) << c.point;
        EXPECT_EQ(layoutOf(*j), c.stopped) << c.point;

        auto r = RecoverSwap(f.ops, f.st);
        ASSERT_TRUE(r) << c.point << ": " << r.error().msg;
        EXPECT_EQ(*r, f.pkg) << c.point;
        EXPECT_FALSE(journalPending(f.st)) << c.point;
        if (c.forward) {
            EXPECT_EQ(SwapFixture::tag(f.pkg), "new") << c.point;
            auto rec = readRecord(f.st);
            ASSERT_TRUE(rec) << c.point;
            EXPECT_EQ(rec->To, "1.3.0") << c.point;
            EXPECT_EQ(SwapFixture::tag(rec->Old), "current") << c.point;
            EXPECT_FALSE(exists(f.st.path("skip-version"))) << c.point;
        } else {
            EXPECT_EQ(idOf(f.pkg), before) << c.point;
            EXPECT_EQ(SwapFixture::tag(f.pkg), "current") << c.point;
            EXPECT_FALSE(readRecord(f.st)) << c.point;
            EXPECT_EQ(readFile(f.st.path("skip-version")), "1.3.0\n") << c.point;
        }
        EXPECT_EQ(f.leftovers(), std::vector<std::string>{}) << c.point;
        // Nothing more to do afterwards.
        auto again = RecoverSwap(f.ops, f.st);
        ASSERT_TRUE(again) << c.point;
        // An empty path is the success result when no swap is pending, as opposed to the package
        // path returned after a recovery.
        EXPECT_EQ(*again, "") << c.point;
    }
}

// A finished swap from 1.2.0 to 1.3.0, ready to be rolled back.
struct SwappedFixture : SwapFixture {
    // Throws because gtest's ASSERT macros cannot be used in a constructor. Without a finished
    // swap, the rollback cases would start from the wrong state.
    SwappedFixture() {
        auto r = apply();
        if (!r) throw std::runtime_error(r.error().msg);
    }
};

TEST(RecoverSwap, EveryCrashPointOfARollbackEndsInAKnownState) {
    // The rollback's first rename brings the kept copy home from the store.
    struct Case {
        const char* point;
        std::function<void(TestOps&)> arrange;
        Layout stopped;
        bool forward;
    };
    // Rename counts are one higher than for a swap, since rename 1 brings the copy from the store
    // to Old. After an exchange, rename 2 takes the new package from Old to Aside. Without one,
    // rename 2 goes from Package to Aside and rename 3 from Old to Package. "current" at Package
    // means the rollback is completed.
    const Case cases[] = {
        {"rb-journal-written", stopAtExchange, {"new", "current", ""}, false},
        {"rb-after-first-rename",
         [](TestOps& o) {
             o.onExchange = noExchange;
             o.onRename = stopAfterRename(2);
         },
         {"", "current", "new"}, false},
        {"rb-after-exchange", stopAfterExchange, {"current", "new", ""}, true},
        {"rb-after-swap, exchange path", [](TestOps& o) { o.onRename = stopAfterRename(2); }, {"current", "", "new"}, true},
        {"rb-after-swap, two renames",
         [](TestOps& o) {
             o.onExchange = noExchange;
             o.onRename = stopAfterRename(3);
         },
         {"current", "", "new"}, true},
    };
    for (const auto& c : cases) {
        SwappedFixture f;
        ASSERT_EQ(inChild([&] {
                      c.arrange(f.ops);
                      auto r = RollbackLinux(f.ops, f.st, f.pkg);
                      ::_exit(r ? 0 : 1);
                  }),
                  kStopped)
            << c.point;
        auto j = f.journal();
        ASSERT_TRUE(j) << c.point;
        // Checked before layoutOf, which picks Aside or New by this field.
        ASSERT_EQ(j->Op, SwapOp::rollback) << c.point;
        EXPECT_EQ(layoutOf(*j), c.stopped) << c.point;

        auto r = RecoverSwap(f.ops, f.st);
        ASSERT_TRUE(r) << c.point << ": " << r.error().msg;
        EXPECT_EQ(*r, f.pkg) << c.point;
        EXPECT_FALSE(journalPending(f.st)) << c.point;
        if (c.forward) {
            EXPECT_EQ(SwapFixture::tag(f.pkg), "current") << c.point;
            // The journal file is gone by now, but the parsed copy still knows the path. A
            // completed rollback keeps the replaced package at Aside, so this branch looks there
            // instead of expecting no leftovers.
            EXPECT_EQ(SwapFixture::tag(j->Aside), "new") << c.point;
            // Names the version the rollback moved away from; this test does not write the file
            // itself.
            EXPECT_EQ(readFile(f.st.path("skip-version")), "1.3.0\n") << c.point;
            EXPECT_FALSE(exists(f.st.path("last-swap.json"))) << c.point;
        } else {
            // Undone: the new package stays, the previous one is back in the store.
            EXPECT_EQ(SwapFixture::tag(f.pkg), "new") << c.point;
            auto rec = readRecord(f.st);
            ASSERT_TRUE(rec) << c.point;
            // The copy was at Old when the child stopped, so the undo has to move it into the
            // store again and the record has to point there.
            EXPECT_EQ(std::filesystem::path(rec->Old).parent_path().string(), f.st.storeDir()) << c.point;
            EXPECT_EQ(SwapFixture::tag(rec->Old), "current") << c.point;
            EXPECT_EQ(f.leftovers(), std::vector<std::string>{}) << c.point;
        }
    }
}

// Recovery must itself be restartable: the journal has to outlast its first move, or the second
// run would not know that New still needs clearing.
TEST(RecoverSwap, ASecondInterruptionDuringRecoveryIsRecoveredToo) {
    SwapFixture f;
    const FileID before = idOf(f.pkg);
    ASSERT_EQ(inChild([&] {
                  f.ops.onExchange = noExchange;
                  f.ops.onRename = stopAfterRename(1);
                  (void)f.apply();
              }),
              kStopped);
    // The recovery itself stops right after moving the previous package back.
    ASSERT_EQ(inChild([&] {
                  // A new hook with its own count, so it fires on the recovery's first rename,
                  // from Old to Package. That turns {|current|new} into {current||new}, the same
                  // layout as a swap stopped right after its journal was written.
                  f.ops.onRename = stopAfterRename(1);
                  (void)RecoverSwap(f.ops, f.st);
              }),
              kStopped);
    auto j = f.journal();
    ASSERT_TRUE(j);
    EXPECT_EQ(layoutOf(*j), (Layout{"current", "", "new"}));
    auto r = RecoverSwap(f.ops, f.st);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(idOf(f.pkg), before);
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(journalPending(f.st));
}

// Each case stops a real operation, then changes the folders so that they no longer fit the
// journal. Recovery must report an error and touch nothing.
TEST(RecoverSwap, UnrecognisedStatesChangeNothingAndKeepTheJournal) {
    struct Case {
        const char* name;
        bool rollback;
        std::function<void(TestOps&)> stop;
        std::function<void(const SwapJournal&, SwapFixture&)> tamper;
        std::string msg;  // with %J for the journal path, %P for the package folder
    };
    // In the third case the exchange has put "new" at Package and "current" at New; moving Package
    // away leaves {||current}, which fits no step of a swap.
    const Case cases[] = {
        {"package folder replaced by a copy", false, stopAtExchange,
         [](const SwapJournal& j, SwapFixture& f) {
             // The copy is made while the original still exists, so the two cannot share an inode.
             // Name and content match afterwards, and the folder's identity alone gives the
             // replacement away.
             copyTree(j.Package, f.tmp / "copy");
             std::filesystem::remove_all(j.Package);
             ::rename((f.tmp / "copy").c_str(), j.Package.c_str());
         },
         "Unterbrochener Pakettausch, unklarer Zustand; nichts verändert, Vermerk %J bleibt"},
        {"package folder replaced by a link", false,
         [](TestOps& o) {
             o.onExchange = noExchange;
             // Package is empty after this rename, which leaves room for the link. The link leads
             // to the genuine previous package, so a check that followed it would be misled.
             o.onRename = stopAfterRename(1);
         },
         [](const SwapJournal& j, SwapFixture&) { ::symlink(j.Old.c_str(), j.Package.c_str()); },
         "Unterbrochener Pakettausch, unklarer Zustand (%P ist kein normaler Ordner <nil> <nil>); nichts verändert, "
         "Vermerk %J bleibt"},
        {"both folders gone", false, stopAfterExchange,
         [](const SwapJournal& j, SwapFixture& f) { ::rename(j.Package.c_str(), (f.tmp / "elsewhere").c_str()); },
         "Unterbrochener Pakettausch, unklarer Zustand; nichts verändert, Vermerk %J bleibt"},
        {"rollback with the old copy replaced by a copy", true, stopAtExchange,
         [](const SwapJournal& j, SwapFixture& f) {
             copyTree(j.Old, f.tmp / "copy");
             std::filesystem::remove_all(j.Old);
             ::rename((f.tmp / "copy").c_str(), j.Old.c_str());
         },
         "Unterbrochene Paketrückkehr, unklarer Zustand; nichts verändert, Vermerk %J bleibt"},
        {"rollback with the package folder replaced by a link", true, stopAfterExchange,
         [](const SwapJournal& j, SwapFixture& f) {
             ::rename(j.Package.c_str(), (f.tmp / "moved").c_str());
             ::symlink((f.tmp / "moved").c_str(), j.Package.c_str());
         },
         "Unterbrochene Paketrückkehr, unklarer Zustand (%P ist kein normaler Ordner <nil> <nil>); nichts verändert, "
         "Vermerk %J bleibt"},
    };
    for (const auto& c : cases) {
        // A rollback needs a finished swap to start from, while an apply starts from the untouched
        // package.
        std::unique_ptr<SwapFixture> fp = c.rollback ? std::make_unique<SwappedFixture>() : std::make_unique<SwapFixture>();
        SwapFixture& f = *fp;
        ASSERT_EQ(inChild([&] {
                      c.stop(f.ops);
                      (void)(c.rollback ? RollbackLinux(f.ops, f.st, f.pkg) : f.apply());
                  }),
                  kStopped)
            << c.name;
        auto j = f.journal();
        ASSERT_TRUE(j) << c.name;
        c.tamper(*j, f);
        // Taken after the tampering, so the changed state is the one that must survive.
        const auto before = snapshot(f.tmp.path());
        const std::string journalBytes = readFile(f.st.path("swap.journal"));

        auto r = RecoverSwap(f.ops, f.st);
        ASSERT_FALSE(r) << c.name;
        std::string want = c.msg;
        // Every message contains %J, so its position is used unchecked; %P occurs only in the link
        // cases and is looked up first.
        want.replace(want.find("%J"), 2, f.st.path("swap.journal"));
        if (auto p = want.find("%P"); p != std::string::npos) want.replace(p, 2, f.pkg);
        EXPECT_EQ(r.error().msg, want) << c.name;
        EXPECT_EQ(r.error().kind, Kind::other) << c.name;
        EXPECT_EQ(snapshot(f.tmp.path()), before) << c.name;
        EXPECT_EQ(readFile(f.st.path("swap.journal")), journalBytes) << c.name;
    }
}

TEST(RecoverSwap, ForeignJournalIsNeverActedOn) {
    SwapFixture f;
    ASSERT_EQ(inChild([&] {
                  stopAtExchange(f.ops);
                  (void)f.apply();
              }),
              kStopped);
    auto j = f.journal();
    ASSERT_TRUE(j);
    // The same journal naming a folder outside the package's parent.
    std::string bytes = readFile(f.st.path("swap.journal"));
    // Relies on the journal being written without spaces around the colon and with the path
    // unescaped. If the text is not found, replace throws out_of_range and the test fails rather
    // than running with an unchanged journal.
    const std::string from = "\"Old\":\"" + j->Old + "\"";
    bytes.replace(bytes.find(from), from.size(), "\"Old\":\"" + f.tmp.path() + "/VarnokQX3.old-1.2.0-20250101-000000\"");
    writeFile(f.st.path("swap.journal"), bytes);
    const auto before = snapshot(f.tmp.path());
    auto r = RecoverSwap(f.ops, f.st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "Tauschvermerk passt nicht zu einem eigenen Pakettausch (Sicherungspfad); nichts verändert");
    EXPECT_EQ(snapshot(f.tmp.path()), before);
}

TEST(RecoverSwap, GivesUpWhenSomeoneKeepsMovingTheFolders) {
    SwapFixture f;
    ASSERT_EQ(inChild([&] {
                  f.ops.onExchange = noExchange;
                  f.ops.onRename = stopAfterRename(1);
                  (void)f.apply();
              }),
              kStopped);
    auto j = f.journal();
    ASSERT_TRUE(j);
    // Every time the recovery moves the previous package back, someone moves it away again.
    int moves = 0;
    // Reports the rename as successful although the folder is already back where it was, so each
    // new look at the disk finds the same unfinished swap. The plain ::rename bypasses this hook
    // and is therefore not counted.
    f.ops.onRename = [&](const Move& m) {
        ++moves;
        auto r = m.rename();
        if (r) ::rename(m.toPath().c_str(), m.fromPath().c_str());
        return r;
    };
    auto r = RecoverSwap(f.ops, f.st);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "Unterbrochener Pakettausch konnte nicht abgeschlossen werden");
    // The retries are bounded: four moves, each reverted, and then an error instead of an endless
    // loop.
    EXPECT_EQ(moves, 4);
    // Giving up keeps the journal and both packages, so a later run can still finish the recovery.
    EXPECT_TRUE(journalPending(f.st));
    EXPECT_EQ(layoutOf(*j), (Layout{"", "current", "new"}));
}

}  // namespace
}  // namespace varnok
