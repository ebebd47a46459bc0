// Swapping a package in: the whole road on both the exchange and the two-rename path, the checks
// of the unpacked tree before anything moves, and the failures that undo their own work.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "swap_fixture.h"
#include "pkgswap/backups.h"
#include "pkgswap/package_dir.h"

namespace varnok {
namespace {

using namespace varnok::testing;

// The state after a finished swap from 1.2.0 to 1.3.0.
void expectSwapped(SwapFixture& f, const std::string& kept, const std::string& ctx) {
    EXPECT_EQ(SwapFixture::tag(f.pkg), "new") << ctx;
    // A journal left behind would make the next swap refuse, as the "journal pending" case below
    // shows.
    EXPECT_FALSE(journalPending(f.st)) << ctx;
    EXPECT_FALSE(exists(f.st.path("skip-version"))) << ctx;
    auto rec = readRecord(f.st);
    // This assertion guards the dereferences below; it leaves only this helper, and the calling
    // test goes on.
    ASSERT_TRUE(rec) << ctx;
    EXPECT_EQ(rec->From, "1.2.0") << ctx;
    EXPECT_EQ(rec->To, "1.3.0") << ctx;
    EXPECT_EQ(rec->Package, f.pkg) << ctx;
    // The previous package waits in the store, and the record says so.
    EXPECT_EQ(rec->Old, kept) << ctx;
    // The backup must lie directly in the store, not in a folder below it, and its name must be
    // one that ownBackupName accepts for this package.
    EXPECT_EQ(std::filesystem::path(kept).parent_path().string(), f.st.storeDir()) << ctx;
    EXPECT_TRUE(ownBackupName(std::filesystem::path(kept).filename().string(), "VarnokQX3")) << ctx;
    EXPECT_EQ(SwapFixture::tag(kept), "current") << ctx;
    // No unpack folder or old copy is left beside the package.
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{}) << ctx;
    // The accepted relative link came along as a link.
    struct stat s;
    // lstat looks at the link itself; stat would follow it, and S_ISLNK could then never be true.
    EXPECT_EQ(::lstat((f.pkg + "/share/wine-link").c_str(), &s), 0) << ctx;
    EXPECT_TRUE(S_ISLNK(s.st_mode)) << ctx;
}

// The same swap runs twice and must end in the same state, whichever way the folders changed
// places; noExchange takes the exchange away, which leaves the two renames.
TEST(ApplyLinux, SwapsInOnTheExchangeAndOnTheTwoRenamePath) {
    const struct {
        const char* name;
        bool exchange;
    } cases[] = {{"exchange", true}, {"two renames", false}};
    for (const auto& c : cases) {
        SwapFixture f;
        if (!c.exchange) f.ops.onExchange = noExchange;
        // The skipped version is the very one being installed, so the finished swap has to clear
        // this file; expectSwapped looks for it.
        writeFile(f.st.path("skip-version"), "1.3.0\n");
        // Older copies beside the package are pruned; one holding foreign files stays.
        const std::string older = f.parent + "/VarnokQX3.old-1.0.0-20240101-000000";
        // Both copies are complete packages with a version and a time in their names; the added
        // notes.txt is what makes this one hold something that is not the package's.
        const std::string foreign = f.parent + "/VarnokQX3.rolledback-1.1.0-20240101-000000";
        makePackage(older, "1.0.0");
        makePackage(foreign, "1.1.0");
        writeFile(foreign + "/notes.txt", "mine");
        auto kept = f.apply();
        // kept is dereferenced below, so a failure has to end the test here. The streamed error
        // text is evaluated only when the assertion fails, so error() is not touched on success.
        ASSERT_TRUE(kept) << c.name << ": " << kept.error().msg;
        EXPECT_FALSE(exists(older)) << c.name;
        ASSERT_TRUE(exists(foreign + "/notes.txt")) << c.name;
        // The kept copy has done its part and goes by hand, because expectSwapped demands that
        // nothing is left beside the package.
        std::filesystem::remove_all(foreign);
        expectSwapped(f, *kept, c.name);
    }
}

// Each case spoils the source tree of a good package, packs it and hands it over as an already
// verified archive, so the refusal has to come from the look at what was unpacked. Afterwards the
// installed package must be the same folder with the same content, with no unpack folder and no
// journal left.
TEST(ApplyLinux, RefusesHostileOrWrongPackagesBeforeAnythingMoves) {
    struct Case {
        const char* name;
        std::function<void(const std::string& src)> arrange;
        Kind kind;
        // The message is compared in two parts because the unpack folder's path stands between
        // them and is not known here.
        std::string msgStart;  // after it, the path inside the unpack folder where one is named
        std::string msgEnd;
    };
    const Case cases[] = {
        {"second top-level entry", [](const std::string& src) { writeFile(src + "/README", "x"); }, Kind::integrity,
         "Paket hat nicht den erwarteten Aufbau (ein Ordner VarnokQX3)", ""},
        {"top level is a file",
         [](const std::string& src) {
             // The folder has to go first, since a file cannot be written under a name that a
             // folder holds.
             std::filesystem::remove_all(src + "/VarnokQX3");
             writeFile(src + "/VarnokQX3", "x");
         },
         Kind::integrity, "Paket hat nicht den erwarteten Aufbau (ein Ordner VarnokQX3)", ""},
        {"link leading outside",
         [](const std::string& src) { ::symlink("../../etc", (src + "/VarnokQX3/share/x").c_str()); }, Kind::integrity,
         "Paket enthält einen Verweis nach außen: ", "/VarnokQX3/share/x"},
        {"absolute link", [](const std::string& src) { ::symlink("/etc", (src + "/VarnokQX3/share/y").c_str()); },
         Kind::integrity, "Paket enthält einen absoluten Verweis: ", "/VarnokQX3/share/y"},
        {"fifo", [](const std::string& src) { ::mkfifo((src + "/VarnokQX3/share/pipe").c_str(), 0644); },
         Kind::integrity, "Paket enthält eine unzulässige Datei: ", "/VarnokQX3/share/pipe"},
        {"device",
         [](const std::string& src) {
             // Creating a device node takes privileges an ordinary user lacks, and without them
             // this assertion fails. It leaves only the lambda, so the archive is then still
             // built, without the device.
             ASSERT_EQ(::mknod((src + "/VarnokQX3/wine/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         },
         Kind::integrity, "Paket enthält eine unzulässige Datei: ", "/VarnokQX3/wine/null"},
        {"missing marker", [](const std::string& src) { ::unlink((src + "/VarnokQX3/varnok-runtime.txt").c_str()); },
         Kind::integrity, "Paket unvollständig: ", "/VarnokQX3 ist kein VarnokQX3-Paketordner (varnok-runtime.txt fehlt)"},
        {"wrong version",
         [](const std::string& src) {
             // The version is learned by running the package's own updater, here a shell script.
             // 1.3.1 is not the expected 1.3.0; the next case prints the right number but nothing
             // after it and is refused too, so a blank must follow the number.
             writeFile(src + "/VarnokQX3/varnok-update", "#!/bin/sh\necho 'varnok-update 1.3.1 compat=1.4.5'\n");
         },
         Kind::integrity, "Paketversion stimmt nicht (erwartet 1.3.0)", ""},
        {"version line without the blank",
         [](const std::string& src) { writeFile(src + "/VarnokQX3/varnok-update", "#!/bin/sh\necho 'varnok-update 1.3.0'\n"); },
         Kind::integrity, "Paketversion stimmt nicht (erwartet 1.3.0)", ""},
        {"updater that does not run",
         [](const std::string& src) { ::chmod((src + "/VarnokQX3/varnok-update").c_str(), 0644); }, Kind::integrity,
         "Paketversion stimmt nicht (erwartet 1.3.0)", ""},
    };
    for (const auto& c : cases) {
        SwapFixture f;
        const std::string bad = f.tmp / "bad.tar.xz";
        f.buildArchive(bad, c.arrange);
        // The id stays with the folder through a rename and back, so an equal id afterwards means
        // the original folder and not a copy with equal content.
        const FileID before = idOf(f.pkg);
        auto r = ApplyLinux(f.ops, f.st, verified(bad), f.pkg, "1.2.0", "1.3.0");
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_TRUE(r.error().msg.starts_with(c.msgStart)) << c.name << ": " << r.error().msg;
        // For cases with an empty msgEnd this holds for any text, and the start of the message
        // alone decides.
        EXPECT_TRUE(r.error().msg.ends_with(c.msgEnd)) << c.name << ": " << r.error().msg;
        EXPECT_EQ(idOf(f.pkg), before) << c.name;
        EXPECT_EQ(SwapFixture::tag(f.pkg), "current") << c.name;
        EXPECT_EQ(f.leftovers(), std::vector<std::string>{}) << c.name;
        EXPECT_FALSE(journalPending(f.st)) << c.name;
    }
}

// These cases spoil the surroundings instead of the package: the archive, the running game, an
// open journal or the search path. The journal is not checked afterwards, because one case writes
// it itself.
TEST(ApplyLinux, RefusalsBeforeTheJournal) {
    struct Case {
        const char* name;
        std::function<void(SwapFixture&)> arrange;
        Kind kind;
        std::string msg;  // a text the message must contain
    };
    const Case cases[] = {
        {"not an xz archive", [](SwapFixture& f) { writeFile(f.archive, "no archive"); }, Kind::other,
         "Entpacken fehlgeschlagen (xz/tar): exit status 2 "},
        {"game starts during the checks",
         [](SwapFixture& f) {
             // The first call answers no (1 > 1 is false), the second yes (2 > 1), so the case
             // passes only if the game is asked about again after the first check. The counter is
             // shared because copies of the std::function must go on counting together.
             auto calls = std::make_shared<int>(0);
             f.ops.onGameRunning = [calls] { return ++*calls > 1; };
         },
         Kind::game_running, "Bitte VarnokQX3 vollständig schließen."},
        {"game runs", [](SwapFixture& f) { f.ops.onGameRunning = [] { return true; }; }, Kind::game_running,
         "Bitte VarnokQX3 vollständig schließen."},
        {"journal pending", [](SwapFixture& f) { writeFile(f.st.path("swap.journal"), "{}"); }, Kind::other,
         "Ein unterbrochener Pakettausch ist noch offen (" + std::string("/")},
        {"no tar on the search path", [](SwapFixture&) { ::setenv("PATH", "/nonexistent", 1); }, Kind::other,
         "Das Programm \"tar\" fehlt."},
    };
    // A copy is needed: the last case overwrites PATH, and the pointer getenv returns need not
    // keep the old value.
    const std::string path = std::getenv("PATH");
    for (const auto& c : cases) {
        SwapFixture f;
        c.arrange(f);
        const FileID before = idOf(f.pkg);
        auto r = f.apply();
        ::setenv("PATH", path.c_str(), 1);
        // PATH is put back before this assertion, which leaves the test when it fails and would
        // otherwise hand the broken search path to later tests.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        // Only a part is compared, since some messages go on with text that varies, such as the
        // journal's absolute path after the opening bracket.
        EXPECT_NE(r.error().msg.find(c.msg), std::string::npos) << c.name << ": " << r.error().msg;
        EXPECT_EQ(idOf(f.pkg), before) << c.name;
        EXPECT_EQ(f.leftovers(), std::vector<std::string>{}) << c.name;
        EXPECT_FALSE(readRecord(f.st)) << c.name;
    }
}

// On the two-rename path the first rename moves the current package away and the second moves the
// new one in. On the exchange path the first counted rename is already the old copy's move to the
// store, because the exchange itself is not a rename here.
TEST(ApplyLinux, FailedRenamesUndoThemselvesOrLeaveTheJournal) {
    struct Case {
        const char* name;
        bool exchange;
        RenameFn rename;
        std::string msgStart;
        bool journalStays;
        // Empty when no package stands there: the old one has been moved away, the new one did not
        // arrive, and the way back failed as well.
        std::string pkgTag;  // what the package folder holds right after the failure
    };
    // In order: nothing has moved yet, so there is nothing to undo; the old package is renamed
    // back; the old package cannot go back and waits for recovery; the new package is in place and
    // just the backup's move is outstanding. The journal must stay in the last two, where work
    // remains.
    const Case cases[] = {
        {"first rename fails", false, failRename(1), "Paketordner kann nicht umbenannt werden (Schreibrechte?): rename ",
         false, "current"},
        {"second rename fails, way back works", false, failRename(2),
         "Tausch fehlgeschlagen, altes Paket wiederhergestellt: rename ", false, "current"},
        {"second rename fails, way back blocked", false, failRename(2, true),
         "Tausch fehlgeschlagen und Rückweg blockiert: altes Paket liegt in ", true, ""},
        {"exchanged, old copy not moved", true, failRename(1),
         "Neues Paket ist installiert, Sicherung noch nicht verschoben (wird beim nächsten Start nachgeholt): ", true,
         "new"},
    };
    for (const auto& c : cases) {
        SwapFixture f;
        if (!c.exchange) f.ops.onExchange = noExchange;
        f.ops.onRename = c.rename;
        const FileID before = idOf(f.pkg);
        auto r = f.apply();
        // Recovery below must run with working renames. noExchange stays set, so the two-rename
        // cases also recover without an exchange.
        f.ops.onRename = nullptr;
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, Kind::other) << c.name;
        EXPECT_TRUE(r.error().msg.starts_with(c.msgStart)) << c.name << ": " << r.error().msg;
        EXPECT_EQ(journalPending(f.st), c.journalStays) << c.name;
        EXPECT_EQ(SwapFixture::tag(f.pkg), c.pkgTag) << c.name;
        // A failure that undid itself leaves nothing for recovery, so the case ends here with the
        // original folder in place.
        if (!c.journalStays) {
            EXPECT_EQ(idOf(f.pkg), before) << c.name;
            EXPECT_EQ(f.leftovers(), std::vector<std::string>{}) << c.name;
            continue;
        }
        // Whatever was left, the next recovery finishes or undoes it from the journal.
        auto rec = RecoverSwap(f.ops, f.st);
        ASSERT_TRUE(rec) << c.name << ": " << rec.error().msg;
        EXPECT_EQ(*rec, f.pkg) << c.name;
        EXPECT_FALSE(journalPending(f.st)) << c.name;
        // What stood in place after the failure decides the direction: with the new package in,
        // recovery completes the swap; with the place empty, it brings the old package back.
        if (c.pkgTag == "new") {
            // RecoverSwap returns the package's path, not the backup's, so the backup is read from
            // the record. If there is no record the default stands in, and expectSwapped reports
            // the missing record itself.
            expectSwapped(f, readRecord(f.st).value_or(SwapRecord{}).Old, c.name);
        } else {
            EXPECT_EQ(idOf(f.pkg), before) << c.name;
            EXPECT_EQ(SwapFixture::tag(f.pkg), "current") << c.name;
            EXPECT_EQ(f.leftovers(), std::vector<std::string>{}) << c.name;
        }
    }
}

TEST(ApplyLinux, UnpacksTheCheckedFileNotWhatItsNameHoldsLater) {
    // After the check, another archive takes the checked name, or the name goes away: tar still
    // unpacks the checked package.
    const struct {
        const char* name;
        bool replace;
    } cases[] = {{"other archive under the name", true}, {"name removed", false}};
    for (const auto& c : cases) {
        SwapFixture f;
        // The check has to come before the name is touched; v is what carries the checked file
        // past the change.
        const VerifiedPackage v = verified(f.archive);
        const std::string other = f.tmp / "other.tar.xz";
        // The other archive is a well-formed package that differs in its start script, so
        // unpacking it by mistake would show in the text compared below.
        f.buildArchive(other, [](const std::string& src) {
            writeFile(src + "/VarnokQX3/VarnokQX3.sh", "#!/bin/sh\necho swapped in\n");
        });
        if (c.replace) {
            ASSERT_EQ(::rename(other.c_str(), f.archive.c_str()), 0);
        } else {
            ASSERT_EQ(::unlink(f.archive.c_str()), 0);
        }
        // The installed version is given with a suffix here, yet expectSwapped still wants plain
        // 1.2.0 in the record.
        auto kept = ApplyLinux(f.ops, f.st, v, f.pkg, "1.2.0-linux", "1.3.0");
        ASSERT_TRUE(kept) << c.name << ": " << kept.error().msg;
        EXPECT_EQ(packageTag(f.pkg), "#!/bin/sh\necho start 1.3.0 new\n") << c.name;
        expectSwapped(f, *kept, c.name);
    }
}

// A link's target has to be walked step by step, following other links on the way, because
// shortening the text gives wrong answers. With share/a -> ../wine, the target a/../.. of share/b
// reads like the top of the tree; walked, it goes to wine, then to the top, then outside.
TEST(CheckTree, LinksAreResolvedThroughTheTreeAsItIs) {
    struct Case {
        const char* name;
        // The links are created in this order, and a target may be missing at that moment, since
        // symlink does not look at it.
        std::vector<std::pair<std::string, std::string>> links;  // link below the tree -> its target
        std::string msg;                                         // "" when the tree passes
        std::string at;                                          // the link the message names
    };
    // Leaving the tree on the way is enough, even if the path comes back in by name. A missing
    // folder still counts as a level: missing/../../.. from share goes to share, to the top, then
    // out.
    const std::string out = "Paket enthält einen Verweis nach außen: ";
    // A loop need not repeat the same text: share/d -> d/x needs d to resolve d, and each round
    // would only add another x.
    const std::string loop = "Paket enthält eine Verweisschleife: ";
    const Case cases[] = {
        {"sibling folder", {{"share/w", "../wine"}}, "", ""},
        {"the tree itself", {{"share/top", ".."}}, "", ""},
        {"through a link to a deeper folder", {{"share/bin", "../wine/bin"}, {"share/up", "bin/../../share"}}, "", ""},
        {"chain of links inside", {{"a", "b"}, {"b", "c"}, {"c", "wine/bin/wine"}}, "", ""},
        {"missing target inside", {{"share/gone", "nothing/here"}}, "", ""},
        {"dot link then up", {{"x", "."}, {"y", "x/../inner"}}, out, "y"},
        {"link to the top then up", {{"share/x", ".."}, {"share/y", "x/../wine"}}, out, "share/y"},
        {"link to a sibling then up twice", {{"share/a", "../wine"}, {"share/b", "a/../.."}}, out, "share/b"},
        {"out and back in by name", {{"share/v", "../../VarnokQX3/wine"}}, out, "share/v"},
        {"through an absolute link", {{"share/a-via", "z-abs/x"}, {"share/z-abs", "/etc"}}, out, "share/a-via"},
        {"up behind a missing folder", {{"share/m", "missing/../../.."}}, out, "share/m"},
        {"plain escape", {{"share/e", "../../etc"}}, out, "share/e"},
        {"absolute", {{"share/abs", "/etc"}}, "Paket enthält einen absoluten Verweis: ", "share/abs"},
        {"itself", {{"share/me", "me"}}, loop, "share/me"},
        {"two links round", {{"share/l1", "l2"}, {"share/l2", "l1"}}, loop, "share/l1"},
        {"loop below a folder name", {{"share/d", "d/x"}}, loop, "share/d"},
    };
    for (const auto& c : cases) {
        TempDir t;
        // The folder's name matters: the case that goes out and back in by name has to meet the
        // real tree, not a missing path.
        const std::string root = t / "VarnokQX3";
        makePackage(root, "1.3.0");
        for (const auto& [link, target] : c.links) {
            ASSERT_EQ(::symlink(target.c_str(), (root + "/" + link).c_str()), 0) << c.name << ": " << link;
        }
        auto r = checkTree(root);
        if (c.msg.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().msg;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, Kind::integrity) << c.name;
        // The tree's path is known here, so the whole message is compared, including which link is
        // named when two are involved, such as l1 in the loop of two.
        EXPECT_EQ(r.error().msg, c.msg + root + "/" + c.at) << c.name;
    }
}

TEST(PackageDir, ResolvesLinksAndNamesTheFirstMissingMarker) {
    TempDir t;
    makePackage(t / "real/VarnokQX3", "1.2.0");
    ASSERT_EQ(::symlink((t / "real").c_str(), (t / "link").c_str()), 0);
    // The path goes through a link, has a dot step and ends in a slash; the result must be the
    // plain canonical path.
    auto p = PackageDir(t / "link/./VarnokQX3/");
    ASSERT_TRUE(p) << p.error().msg;
    EXPECT_EQ(*p, std::filesystem::canonical(t / "real/VarnokQX3").string());

    // Each round takes away one marker from a complete package; remove_all is used because wine is
    // a folder and the others are files.
    for (const std::string marker : {"VarnokQX3.sh", "varnok-update", "varnok-runtime.txt", "wine"}) {
        TempDir u;
        makePackage(u / "pkg", "1.2.0");
        std::filesystem::remove_all(u / ("pkg/" + marker));
        auto r = PackageDir(u / "pkg");
        ASSERT_FALSE(r) << marker;
        // The message names the resolved path, so the expected text is made canonical too, in case
        // the temporary folder itself lies behind a link.
        EXPECT_EQ(r.error().msg, std::filesystem::canonical(u / "pkg").string() + " ist kein VarnokQX3-Paketordner (" +
                                     marker + " fehlt)");
    }
    // A path that does not exist has to come back as an error result too.
    EXPECT_FALSE(PackageDir(t / "missing"));
}

}  // namespace
}  // namespace varnok
