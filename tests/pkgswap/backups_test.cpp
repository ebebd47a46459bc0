// Kept package copies: names, places, moves into and out of the store, guarded deletion and the
// confirmation cleanup of a newly started package.
#include "pkgswap/backups.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "pkg_fixture.h"

namespace varnok {
namespace {

using namespace varnok::testing;

// The tests use this folder name in three places: beside the package, in the store, and with a
// leading dot as the hidden copy. Moving a copy between them changes only the parent folder or
// that dot.
const std::string kOld = "VarnokQX3.old-1.2.0-20250301-120000";

// A matching entry yields its name without the dot that marks a hidden copy, so the visible and
// the hidden form of one copy give the same result. Anything that does not fit the package name
// plus the exact suffix gives nullopt.
TEST(OwnBackupName, RecognisesOwnCopyNamesOnly) {
    // A name from a damaged record can be as long as the record file allows.
    const std::string longName(30000, 'V');
    // The refused rows each break one part of the pattern: 01.2.0 has a leading zero, 1.2 lacks
    // the third number, and 2025030 has seven digits where a date needs eight. With the package
    // name "." the entry starts with two dots, and the first belongs to the name, so it must not
    // be stripped as the hidden mark. A package name with a line break is refused even though the
    // entry matches it.
    const struct {
        std::string entry;
        std::string pkg;
        std::optional<std::string> want;
    } cases[] = {
        {"VarnokQX3.old-1.2.0-20250301-120000", "VarnokQX3", "VarnokQX3.old-1.2.0-20250301-120000"},
        {".VarnokQX3.old-1.2.0-20250301-120000", "VarnokQX3", "VarnokQX3.old-1.2.0-20250301-120000"},
        {"VarnokQX3.rolledback-10.0.9999-20250301-120000", "VarnokQX3", "VarnokQX3.rolledback-10.0.9999-20250301-120000"},
        {"Game.dir.old-0.0.1-20250301-120000", "Game.dir", "Game.dir.old-0.0.1-20250301-120000"},
        {"VarnokQX3.old-1.2.0-20250301-120000", "Other", std::nullopt},
        {"VarnokQX3.old-01.2.0-20250301-120000", "VarnokQX3", std::nullopt},
        {"VarnokQX3.old-1.2-20250301-120000", "VarnokQX3", std::nullopt},
        {"VarnokQX3.old-1.2.0-2025030-120000", "VarnokQX3", std::nullopt},
        {"VarnokQX3.older-1.2.0-20250301-120000", "VarnokQX3", std::nullopt},
        {"..VarnokQX3.old-1.2.0-20250301-120000", "VarnokQX3", std::nullopt},
        {"VarnokQX3.old-1.2.0-20250301-120000x", "VarnokQX3", std::nullopt},
        {".VarnokQX3-new-1.3.0-0123456789ab", "VarnokQX3", std::nullopt},
        {"..old-1.2.0-20250301-120000", ".", "..old-1.2.0-20250301-120000"},
        {"VarnokQX3\n.old-1.2.0-20250301-120000", "VarnokQX3\n", std::nullopt},
        {longName + ".old-1.2.0-20250301-120000", longName, longName + ".old-1.2.0-20250301-120000"},
        {"." + longName + ".rolledback-1.2.0-20250301-120000", longName,
         longName + ".rolledback-1.2.0-20250301-120000"},
        {longName + ".old-1.2.0-20250301-120000", "VarnokQX3", std::nullopt},
    };
    // The entry goes into the failure message because all rows share this one line.
    for (const auto& c : cases) EXPECT_EQ(ownBackupName(c.entry, c.pkg), c.want) << c.entry;
}

TEST(RemovePackageCopy, DeletesAWholePackageFolderWithoutFollowingLinks) {
    TempDir t;
    const std::string d = t / ("opt/" + kOld);
    makePackage(d, "1.2.0");
    writeFile(t / "outside/keep.txt", "keep");
    // Deletion must remove this link itself and leave the folder it points to alone. It is
    // asserted because a link that was never made would let the test pass without trying that.
    ASSERT_EQ(::symlink((t / "outside").c_str(), (d + "/share/out").c_str()), 0);
    // Extra top-level names such as these count as part of the package, unlike notes.txt in the
    // refusal cases below, so they must not block the deletion.
    writeFile(d + "/LICENSES", "l");
    writeFile(d + "/README.txt", "r");
    // The launcher and its desktop entry are the package's own too.
    writeFile(d + "/VarnokQX3", "launcher");
    writeFile(d + "/VarnokQX3.desktop", "[Desktop Entry]\n");
    TestOps ops;
    // The data folder lies outside the copy and this test never makes it. Neither fact may stop
    // the deletion.
    ASSERT_TRUE(removePackageCopy(ops, d, t / "data"));
    EXPECT_FALSE(exists(d));
    EXPECT_EQ(readFile(t / "outside/keep.txt"), "keep");
}

TEST(RemovePackageCopy, RefusesAndDeletesNothing) {
    // One TestOps serves every case, because the last case captures it by reference to install its
    // hook.
    TestOps ops;
    struct Case {
        const char* name;
        // The folder d is already a complete package when this runs. Each case spoils one thing,
        // so the expected message shows which check refused.
        std::function<std::string(TempDir&, const std::string& d)> arrange;  // returns the data folder
        std::string want;  // after the folder's path
    };
    const Case cases[] = {
        {"foreign entries, sorted",
         [](TempDir&, const std::string& d) {
             // Written in the order notes.txt, a.cfg but expected as a.cfg, notes.txt, so the
             // message has to sort the names.
             writeFile(d + "/notes.txt", "mine");
             writeFile(d + "/a.cfg", "mine");
             return std::string();
         },
         " enthält Einträge, die nicht zum Paket gehören (a.cfg, notes.txt); nichts gelöscht"},
        {"incomplete package",
         [](TempDir&, const std::string& d) {
             ::unlink((d + "/varnok-runtime.txt").c_str());
             // One missing package file is enough to make the folder count as incomplete.
             return std::string();
         },
         " ist kein vollständiger Paketordner; nichts gelöscht"},
        {"owned by another user",
         [](TempDir&, const std::string& d) {
             // Giving a folder to another user needs privileges, so this case fails when run as an
             // ordinary user. EXPECT is used because ASSERT does a bare return, which does not
             // compile in a lambda that returns a string.
             EXPECT_EQ(::chown(d.c_str(), 4242, 4242), 0);
             return std::string();
         },
         " ist kein eigener Paketordner; nichts gelöscht"},
        {"data folder inside",
         [](TempDir&, const std::string& d) {
             // A share folder may belong to a package, so the check for foreign entries lets this
             // through and only the data folder check can refuse.
             mkdirs(d + "/share/VarnokQX3");
             return d + "/share/VarnokQX3";
         },
         " enthält den Datenordner; nichts gelöscht"},
        {"data folder is the copy", [](TempDir&, const std::string& d) { return d + "/"; },
         " enthält den Datenordner; nichts gelöscht"},
        {"data folder reached through a link",
         [](TempDir& t, const std::string& d) {
             // The returned path lnk/VarnokQX3 has no text in common with the copy's path below
             // the temporary folder. It only turns out to be inside the copy once the link is
             // followed.
             mkdirs(d + "/share/data/VarnokQX3");
             ::symlink((d + "/share/data").c_str(), (t / "lnk").c_str());
             return t / "lnk/VarnokQX3";
         },
         " enthält den Datenordner; nichts gelöscht"},
        {"data folder reached through a link and a parent step",
         [](TempDir& t, const std::string& d) {
             mkdirs(d + "/share/data/VarnokQX3");
             ::symlink((d + "/share/data/VarnokQX3").c_str(), (t / "lnk").c_str());
             // The order of resolving matters here. Following the link first gives
             // share/data/VarnokQX3, the parent step gives share/data, and the last part leads
             // back into the copy. Shortening "lnk/.." as text first would give VarnokQX3 in the
             // temporary folder, which looks harmlessly outside.
             return t / "lnk/../VarnokQX3";
         },
         " enthält den Datenordner; nichts gelöscht"},
        {"data folder not made yet, its place inside the copy",
         [](TempDir& t, const std::string& d) {
             // Only share is made, not share/data. Resolving the whole path would fail because it
             // does not exist yet, so the existing part has to be resolved and the rest appended
             // to see that the place is inside the copy.
             mkdirs(d + "/share");
             ::symlink((d + "/share").c_str(), (t / "lnk").c_str());
             return t / "lnk/data/VarnokQX3";
         },
         " enthält den Datenordner; nichts gelöscht"},
        {"replaced during the checks",
         [&ops](TempDir& t, const std::string& d) {
             // The checked folder is kept here, so the test can show later that neither it nor its
             // replacement lost anything.
             const std::string away = t / "opt/away";
             // The hook runs later, inside removePackageCopy, when the arrange function has
             // already returned. It therefore holds both paths by value.
             ops.onChecked = [d, away](std::string_view point, const std::string& p) {
                 if (point != "copy-checked" || p != d) return;
                 ::rename(d.c_str(), away.c_str());
                 // The replacement is itself a complete package under the same path, so looking at
                 // names and contents again would not notice the swap. Only the identity of the
                 // folder gives it away.
                 makePackage(d, "6.6.6");
             };
             return std::string();
         },
         " wurde während der Prüfung ersetzt; nichts gelöscht"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh folder, so links, changed owners and leftovers cannot reach the
        // next one.
        TempDir t;
        const std::string d = t / ("opt/" + kOld);
        makePackage(d, "1.2.0");
        const std::string data = c.arrange(t, d);
        auto r = removePackageCopy(ops, d, data);
        // The hook belongs to one case only and must not fire in a later one, since ops is shared.
        ops.onChecked = nullptr;
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, Kind::other) << c.name;
        EXPECT_EQ(r.error().msg, d + c.want) << c.name;
        // No case removes these two files itself, so a missing one would mean that a refused
        // deletion had already begun.
        EXPECT_TRUE(exists(d + "/VarnokQX3.sh")) << c.name;
        EXPECT_TRUE(exists(d + "/wine/bin/wine")) << c.name;
        // Only the replacement case makes this folder. There the checks above looked at the new
        // package, and this one looks at the original that was moved away.
        if (exists(t / "opt/away")) {
            EXPECT_TRUE(exists(t / "opt/away/wine/bin/wine")) << c.name;
        }
    }
}

TEST(RemovePackageCopy, RefusesLinksAndMissingFolders) {
    TempDir t;
    // The link's target is a complete package, so the link itself is the only ground for refusal.
    makePackage(t / "real", "1.2.0");
    const std::string link = t / ("opt/" + kOld);
    mkdirs(t / "opt");
    ASSERT_EQ(::symlink((t / "real").c_str(), link.c_str()), 0);
    TestOps ops;
    auto r = removePackageCopy(ops, link, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, link + " ist kein eigener Paketordner; nichts gelöscht");
    // Following the link would have emptied the real package, so the target is checked as well as
    // the link.
    EXPECT_TRUE(exists(t / "real/varnok-update"));
    EXPECT_TRUE(exists(link));

    auto missing = removePackageCopy(ops, t / "opt/none", "");
    ASSERT_FALSE(missing);
    // A missing folder gives the system's error text instead of a refusal message, and only that
    // part of the text is compared.
    EXPECT_NE(missing.error().msg.find("no such file or directory"), std::string::npos);
}

// A swap that left its previous package beside the package folder, with its record.
struct KeptFixture : StateFixture {
    // The initialisers run in declaration order after the base class is built. The record below
    // uses home, so home has to stay above it.
    std::string home = parent + "/" + kOld;
    std::string store = st.storeDir() + "/" + kOld;
    std::string hidden = parent + "/." + kOld;
    // The record starts out naming the copy beside the package, which is the state before
    // storeBackup has moved anything.
    SwapRecord rec{"1.2.0", "1.3.0", pkg, home, "2025-03-01T12:00:00Z"};

    KeptFixture() {
        // The tags "current" and "kept" let later checks tell by content which package ended up at
        // a path.
        makePackage(pkg, "1.3.0", "current");
        makePackage(home, "1.2.0", "kept");
        // ASSERT cannot be used in a constructor, so a failed setup throws and the test does not
        // run on a half-built state.
        if (!writeRecord(st, rec)) throw std::runtime_error("record");
    }
    std::string recordedOld() {
        // An unreadable record gives an empty string, so a lost record fails the comparison with a
        // real path instead of crashing the test.
        auto r = readRecord(st);
        return r ? r->Old : "";
    }
};

TEST(StoreBackup, MovesTheRecordedCopyIntoTheStoreAndPrunesIt) {
    KeptFixture f;
    // The store is filled before the call with an older copy, a copy of another package and a
    // hidden copy, to show which of them pruning takes.
    const std::string olderInStore = f.st.storeDir() + "/VarnokQX3.old-1.0.0-20240101-000000";
    const std::string otherPkgInStore = f.st.storeDir() + "/Other.rolledback-1.0.0-20240101-000000";
    const std::string hiddenInStore = f.st.storeDir() + "/.VarnokQX3.old-0.9.0-20240101-000000";
    makePackage(olderInStore, "1.0.0");
    makePackage(otherPkgInStore, "1.0.0");
    makePackage(hiddenInStore, "0.9.0");

    // The return value is the place where the copy lies afterwards, and the record must name that
    // same place.
    EXPECT_EQ(storeBackup(f.ops, f.st, f.pkg, f.home), f.store);
    EXPECT_FALSE(exists(f.home));
    EXPECT_NE(packageTag(f.store).find("kept"), std::string::npos);
    EXPECT_EQ(f.recordedOld(), f.store);
    // One visible copy stays in the store; hidden entries are not the store's to clean.
    EXPECT_FALSE(exists(olderInStore));
    // Pruning is not limited to the current package's name: the copy of Other goes too.
    EXPECT_FALSE(exists(otherPkgInStore));
    EXPECT_TRUE(exists(hiddenInStore));
    struct stat s;
    ASSERT_EQ(::stat(f.st.storeDir().c_str(), &s), 0);
    // The store folder existed before the call, as packages were already laid in it, and must end
    // up open to its owner only. The mask includes the setuid, setgid and sticky bits, so none of
    // those may be set either.
    EXPECT_EQ(s.st_mode & 07777, 0700u);
}

// Getting the path back unchanged is how storeBackup says that it left the copy where it was.
TEST(StoreBackup, LeavesCopiesTheRecordDoesNotName) {
    const struct {
        const char* name;
        std::function<void(KeptFixture&)> arrange;
    } cases[] = {
        {"no record", [](KeptFixture& f) { ::unlink(f.st.path("last-swap.json").c_str()); }},
        {"record of another package",
         [](KeptFixture& f) {
             // A changed copy of the record is written, so that exactly one field differs from a
             // record that would allow the move.
             SwapRecord r = f.rec;
             r.Package = f.parent + "/Other";
             ASSERT_TRUE(writeRecord(f.st, r));
         }},
        {"record names another copy",
         [](KeptFixture& f) {
             SwapRecord r = f.rec;
             r.Old = f.parent + "/VarnokQX3.old-1.1.0-20250301-120000";
             ASSERT_TRUE(writeRecord(f.st, r));
         }},
        {"copy of another user", [](KeptFixture& f) { ASSERT_EQ(::chown(f.home.c_str(), 4242, 4242), 0); }},
    };
    for (const auto& c : cases) {
        KeptFixture f;
        c.arrange(f);
        EXPECT_EQ(storeBackup(f.ops, f.st, f.pkg, f.home), f.home) << c.name;
        EXPECT_TRUE(exists(f.home + "/VarnokQX3.sh")) << c.name;
        // Nothing may appear in the store either, so the move must not be started and then undone
        // halfway.
        EXPECT_FALSE(exists(f.store)) << c.name;
    }
}

TEST(StoreBackup, StoreTakenOrOnAnotherFileSystemGivesTheHiddenPlace) {
    {
        KeptFixture f;
        // The store's name is taken by a plain file: the copy goes to the hidden place.
        writeFile(f.st.storeDir(), "not a folder");
        // With no usable store the copy stays beside the package and only gains a leading dot. The
        // record has to follow it there.
        EXPECT_EQ(storeBackup(f.ops, f.st, f.pkg, f.home), f.hidden);
        EXPECT_TRUE(exists(f.hidden + "/VarnokQX3.sh"));
        EXPECT_EQ(f.recordedOld(), f.hidden);
    }
    struct stat shm, tmp;
    // The second half needs two file systems, because a folder cannot be renamed from one to
    // another. Equal device numbers mean there is only one, and the test is skipped. The temporary
    // folder exists until the whole condition has been evaluated, so stat can still find it.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(TempDir().path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second file system for the data folder";
    }
    TempDir pkgSide;
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // string literal.
    char shmDir[] = "/dev/shm/varnok-store-XXXXXX";
    ASSERT_NE(::mkdtemp(shmDir), nullptr);
    // The destructor removes the folder even when a later ASSERT leaves the test early.
    struct Cleanup {
        std::string p;
        ~Cleanup() { std::filesystem::remove_all(p); }
    } cleanup{shmDir};
    const std::string data = std::string(shmDir) + "/data";
    mkdirs(data);
    auto st = NewXplatState(data);
    ASSERT_TRUE(st);
    const std::string pkg = pkgSide / "VarnokQX3";
    const std::string home = pkgSide / kOld;
    makePackage(pkg, "1.3.0");
    makePackage(home, "1.2.0", "kept");
    ASSERT_TRUE(writeRecord(*st, SwapRecord{"1.2.0", "1.3.0", pkg, home, "2025-03-01T12:00:00Z"}));
    const std::string hidden = pkgSide / ("." + kOld);
    TestOps ops;
    EXPECT_EQ(storeBackup(ops, *st, pkg, home), hidden);
    EXPECT_NE(packageTag(hidden).find("kept"), std::string::npos);
    EXPECT_EQ(readRecord(*st)->Old, hidden);
    // The failed move must leave no partial copy in the store.
    EXPECT_TRUE(entries(st->storeDir()).empty());
}

TEST(ResolveBackup, FindsTheCopyInEachPlace) {
    const struct {
        const char* name;
        std::function<std::string(KeptFixture&)> arrange;  // returns the expected place, empty: none
    } cases[] = {
        {"at the recorded place", [](KeptFixture& f) { return f.home; }},
        {"moved to the store",
         [](KeptFixture& f) {
             // rename does not create missing parents, so the store folder has to exist first.
             mkdirs(f.st.storeDir());
             ::rename(f.home.c_str(), f.store.c_str());
             return f.store;
         }},
        {"moved to the hidden place",
         [](KeptFixture& f) {
             ::rename(f.home.c_str(), f.hidden.c_str());
             return f.hidden;
         }},
        {"recorded in the store, lying at home",
         [](KeptFixture& f) {
             // The record and the copy disagree here: the record already names the store, but the
             // folder still lies beside the package. The recorded path is thus only one of the
             // places to look.
             SwapRecord r = f.rec;
             r.Old = f.store;
             EXPECT_TRUE(writeRecord(f.st, r));
             return f.home;
         }},
        {"a link at home is skipped for the store copy",
         [](KeptFixture& f) {
             // The link at home leads to the very same complete package, so following it would
             // seem to work. The expected answer is the real folder in the store, not the link.
             mkdirs(f.st.storeDir());
             ::rename(f.home.c_str(), f.store.c_str());
             ::symlink(f.store.c_str(), f.home.c_str());
             return f.store;
         }},
        {"incomplete copy",
         [](KeptFixture& f) {
             ::unlink((f.home + "/wine/bin/wine").c_str());
             ::rmdir((f.home + "/wine/bin").c_str());
             ::rmdir((f.home + "/wine").c_str());
             // The folders were removed from the inside out because rmdir only takes empty ones.
             // The copy is still at its recorded place, but without wine it is no package to
             // return to.
             return std::string();
         }},
        {"record names no own copy",
         [](KeptFixture& f) {
             SwapRecord r = f.rec;
             // The folder is moved along with the record, so it exists and is complete. Only its
             // name, which lacks the version and time suffix, rules it out.
             r.Old = f.parent + "/backup";
             ::rename(f.home.c_str(), r.Old.c_str());
             EXPECT_TRUE(writeRecord(f.st, r));
             return std::string();
         }},
    };
    for (const auto& c : cases) {
        KeptFixture f;
        const std::string want = c.arrange(f);
        // The record is read back from disk because some cases have rewritten it, while f.rec
        // still holds the first version.
        auto rec = readRecord(f.st);
        ASSERT_TRUE(rec) << c.name;
        auto got = resolveBackup(f.st, *rec);
        // No result becomes an empty string, so found and not found share one comparison.
        EXPECT_EQ(got.value_or(""), want) << c.name;
    }
}

TEST(BringBackupHome, ReturnsTheStoredCopy) {
    KeptFixture f;
    ASSERT_EQ(storeBackup(f.ops, f.st, f.pkg, f.home), f.store);
    // The record is read again because storeBackup changed it; f.rec would still name the place
    // beside the package.
    ASSERT_TRUE(bringBackupHome(f.ops, f.st, *readRecord(f.st)));
    EXPECT_NE(packageTag(f.home).find("kept"), std::string::npos);
    EXPECT_FALSE(exists(f.store));
    EXPECT_EQ(f.recordedOld(), f.home);
}

TEST(BringBackupHome, SomethingAtHomeBlocksIt) {
    KeptFixture f;
    ASSERT_EQ(storeBackup(f.ops, f.st, f.pkg, f.home), f.store);
    // Even an empty folder must block the return. A plain rename would silently replace an empty
    // folder, so the place has to be checked explicitly.
    mkdirs(f.home);
    auto r = bringBackupHome(f.ops, f.st, *readRecord(f.st));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "Ablageordner existiert bereits: " + f.home);
    EXPECT_TRUE(exists(f.store + "/VarnokQX3.sh"));
    // After a refusal the record still names the store, where the copy really is.
    EXPECT_EQ(f.recordedOld(), f.store);
}

TEST(DiscardFolder, DeletesThroughTheStoreOrKeepsWhatIsForeign) {
    {
        StateFixture f;
        const std::string aside = f.parent + "/VarnokQX3.rolledback-1.3.0-20250302-080000";
        makePackage(aside, "1.3.0");
        ASSERT_TRUE(discardFolder(f.ops, f.st, aside));
        EXPECT_FALSE(exists(aside));
        // The folder passes through the store on its way out, and nothing of it may remain there.
        EXPECT_TRUE(entries(f.st.storeDir()).empty());
    }
    StateFixture f;
    const std::string aside = f.parent + "/VarnokQX3.rolledback-1.3.0-20250302-080000";
    makePackage(aside, "1.3.0");
    // A file that is not the package's own makes the deletion refuse, but only after the folder
    // has been moved.
    writeFile(aside + "/savegame.dat", "precious");
    auto r = discardFolder(f.ops, f.st, aside);
    ASSERT_FALSE(r);
    // The refused folder therefore has to be looked for in the store, under its unchanged name,
    // and no longer at its first place.
    const std::string inStore = f.st.storeDir() + "/" + std::filesystem::path(aside).filename().string();
    EXPECT_NE(r.error().msg.find("savegame.dat"), std::string::npos) << r.error().msg;
    EXPECT_EQ(readFile(inStore + "/savegame.dat"), "precious");
}

// The state after a finished swap from 1.2.0 to 1.3.0: the previous package in the store, two
// stray copies beside the package folder, a hidden copy in the store and an unrelated folder.
struct ConfirmFixture : KeptFixture {
    std::string strayOld = parent + "/VarnokQX3.old-1.0.0-20240101-000000";
    std::string strayHidden = parent + "/.VarnokQX3.rolledback-1.1.0-20240201-000000";
    std::string hiddenInStore = st.storeDir() + "/.VarnokQX3.old-0.9.0-20240101-000000";
    // The name begins with the package's name but lacks the copy suffix, so the cleanup must not
    // take it for a stray.
    std::string unrelated = parent + "/VarnokQX3-backup";

    ConfirmFixture() {
        // The base constructor has already written the packages and the record, so the copy can
        // move now. The tests then start with a record that names the store.
        if (storeBackup(ops, st, pkg, home) != store) throw std::runtime_error("store");
        makePackage(strayOld, "1.0.0");
        makePackage(strayHidden, "1.1.0");
        makePackage(hiddenInStore, "0.9.0");
        makePackage(unrelated, "0.1.0");
    }
};

// Reduces the items to their paths, so that one comparison covers both the selection and its
// order.
std::vector<std::string> paths(const std::vector<ConfirmItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Path);
    return out;
}

TEST(ConfirmStart, TheInstalledVersionRemovesItsKeptCopyAndStrays) {
    ConfirmFixture f;
    // The suffix "-xplat" does not count: 1.3.0-xplat still matches the 1.3.0 that the record
    // names as the installed version.
    auto res = ConfirmStart(f.ops, f.st, f.pkg, "1.3.0-xplat", f.data);
    // The recorded copy comes first, then the strays sorted by name. A dot sorts before V, so the
    // hidden stray precedes the visible one.
    EXPECT_EQ(paths(res.removed), (std::vector<std::string>{f.store, f.strayHidden, f.strayOld}));
    for (const auto& i : res.removed) EXPECT_EQ(i.Reason, "");
    EXPECT_TRUE(res.kept.empty());
    EXPECT_FALSE(exists(f.store));
    EXPECT_FALSE(exists(f.strayOld));
    EXPECT_FALSE(exists(f.strayHidden));
    // With its copy gone the record has nothing to return to, so it is removed too.
    EXPECT_FALSE(exists(f.st.path("last-swap.json")));
    EXPECT_TRUE(exists(f.hiddenInStore + "/VarnokQX3.sh"));
    EXPECT_TRUE(exists(f.unrelated + "/VarnokQX3.sh"));
    EXPECT_NE(packageTag(f.pkg).find("current"), std::string::npos);
}

TEST(ConfirmStart, AnotherVersionSparesTheKeptCopy) {
    ConfirmFixture f;
    // 1.2.0 is the version the swap replaced, so this start does not confirm the new one. The
    // recorded copy stays, while strays go whichever version is running.
    auto res = ConfirmStart(f.ops, f.st, f.pkg, "1.2.0", f.data);
    EXPECT_EQ(paths(res.removed), (std::vector<std::string>{f.strayHidden, f.strayOld}));
    // A copy that is spared on purpose is not reported; kept lists only what stopped the cleanup.
    EXPECT_TRUE(res.kept.empty());
    EXPECT_TRUE(exists(f.store + "/VarnokQX3.sh"));
    EXPECT_EQ(f.recordedOld(), f.store);
}

TEST(ConfirmStart, CopiesThatCannotGoAreReportedAndStay) {
    ConfirmFixture f;
    writeFile(f.store + "/notes.txt", "mine");
    mkdirs(f.strayOld + "/share/VarnokQX3");
    // This path is passed in place of f.data, which puts the data folder inside one of the strays.
    const std::string data = f.strayOld + "/share/VarnokQX3";
    auto res = ConfirmStart(f.ops, f.st, f.pkg, "1.3.0", data);
    EXPECT_EQ(paths(res.removed), (std::vector<std::string>{f.strayHidden}));
    // Asserted so that the indexing below cannot reach past the end.
    ASSERT_EQ(res.kept.size(), 2u);
    EXPECT_EQ(res.kept[0],
              (ConfirmItem{f.store, f.store + " enthält Einträge, die nicht zum Paket gehören (notes.txt); nichts gelöscht"}));
    EXPECT_EQ(res.kept[1], (ConfirmItem{f.strayOld, f.strayOld + " enthält den Datenordner; nichts gelöscht"}));
    EXPECT_TRUE(exists(f.store + "/notes.txt"));
    EXPECT_TRUE(exists(f.strayOld + "/VarnokQX3.sh"));
    // The copy that could not go is still the one to return to.
    EXPECT_EQ(f.recordedOld(), f.store);
}

TEST(ConfirmStart, APendingJournalChangesNothing) {
    ConfirmFixture f;
    // The journal holds an empty object, so there are no details in it to act on, and it still
    // stops the whole cleanup.
    writeFile(f.st.path("swap.journal"), "{}");
    auto res = ConfirmStart(f.ops, f.st, f.pkg, "1.3.0", f.data);
    EXPECT_TRUE(res.removed.empty());
    ASSERT_EQ(res.kept.size(), 1u);
    // The single item names the journal and not a copy, since no copy was examined for deletion.
    EXPECT_EQ(res.kept[0], (ConfirmItem{f.st.path("swap.journal"), "Tauschvermerk offen; nichts verändert"}));
    EXPECT_TRUE(exists(f.store));
    EXPECT_TRUE(exists(f.strayOld));
    EXPECT_TRUE(exists(f.strayHidden));
    EXPECT_TRUE(exists(f.st.path("last-swap.json")));
}

}  // namespace
}  // namespace varnok
