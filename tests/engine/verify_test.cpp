// Verification of an installed client: full and read-only forms, the runtime rule and the
// module check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine_fixture.h"

namespace varnok {
namespace {

using testing::baseFiles;
using testing::Event;
using testing::Files;
using testing::makeRelease;
using testing::signRelease;
using testing::TempDir;
using testing::with;
using testing::writeClient;
using testing::writeFile;

// A client folder installed at release `files` without the network: files on disk plus the
// signed installed.bundle, as a finished update leaves them.
struct Installed {
    // Opening the full engine with a null feed keeps the fixture off the network. A failed open
    // throws, because gtest's fatal assertions need a function returning void and cannot be used
    // in a constructor.
    explicit Installed(const Files& files, int64_t serial = 3) : release(makeRelease(serial, files)) {
        writeClient(client.path(), files);
        auto e = NewEngine(client.path(), PinnedKey().value(), nullptr, [] { return false; });
        if (!e) throw std::runtime_error(e.error().msg);
        engine = std::move(*e);
        // Written after the engine is already open, yet the tests below see its serial: the engine
        // reads the bundle when it verifies, not when it is created.
        writeFile(client / ".varnok-patcher/installed.bundle", signRelease(release));
    }
    // Declaration order matters: release is initialised after client, and engine, declared last,
    // is destroyed first, while the folder it works on still exists.
    TempDir client;
    Release release;
    std::unique_ptr<Engine> engine;
};

// Adds the two entries with special handling: config/tormel.cfg is a seed file, and README.txt is
// stored on disk under Patchnotizen/ although its release path has no folder.
const Files seeded = with(baseFiles("v1"), {{"config/tormel.cfg", "settings"}, {"README.txt", "notes"}});

TEST(VerifyInstalled, PassesAnExactClientAndReportsEachFile) {
    Installed in(seeded);
    writeFile(in.client / "config/tormel.cfg", "the player changed this");  // seed: only existence counts
    std::vector<Event> events;
    // The recorder has to be attached before the check runs, or the events vector stays empty.
    testing::recordProgress(*in.engine, &events);
    auto r = in.engine->VerifyInstalled();
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(r->Serial, 3);
    // Seed files count as well, so n is the full size of the file set.
    const int64_t n = static_cast<int64_t>(seeded.size());
    ASSERT_EQ(static_cast<int64_t>(events.size()), n);
    // The counter climbs by one from 1 to n with an empty path in each event, so the order is
    // fixed even though files are compared on several threads.
    for (int64_t i = 0; i < n; ++i) EXPECT_EQ(events[static_cast<size_t>(i)], (Event{"verify", "", i + 1, n}));
}

TEST(VerifyInstalled, ReportsTheFirstDeviationAsIntegrity) {
    struct Case {
        const char* name;
        // Gets the client folder after it has been installed intact, so the damage done here is
        // the sole deviation the check can find.
        std::function<void(const TempDir&)> damage;
        std::string want;
    };
    const Case cases[] = {
        {"a changed file", [](const TempDir& d) { writeFile(d / "pack/root.pck", "root pack v9"); },
         "Clientdatei fehlt oder wurde verändert: pack/root.pck"},
        {"a missing file", [](const TempDir& d) { ::unlink((d / "d3dx9_43.dll").c_str()); },
         "Clientdatei fehlt oder wurde verändert: d3dx9_43.dll"},
        {"release notes only at the top", [](const TempDir& d) {
             // The release path README.txt now exists literally at the top level, but the check
             // looks under Patchnotizen/ and reports the file as missing, using the release path.
             std::filesystem::rename(d / "Patchnotizen/README.txt", d / "README.txt");
         },
         "Clientdatei fehlt oder wurde verändert: README.txt"},
        {"a missing seed file", [](const TempDir& d) { ::unlink((d / "config/tormel.cfg").c_str()); },
         "Clientkonfiguration fehlt: config/tormel.cfg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh installation per case keeps one case's damage from being reported in the next.
        Installed in(seeded);
        c.damage(in.client);
        auto r = in.engine->VerifyInstalled();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), (UpdErr{Kind::integrity, c.want}));
    }

    // A link is never followed, even to an identical copy.
    {
        Installed in(seeded);
        // The real file is moved aside and linked back under its old name, so the bytes behind the
        // path are still correct and the link itself is what gets refused.
        std::filesystem::rename(in.client / "VarnokQX3.exe", in.client / "copy.exe");
        ASSERT_EQ(symlink((in.client / "copy.exe").c_str(), (in.client / "VarnokQX3.exe").c_str()), 0);
        auto r = in.engine->VerifyInstalled();
        ASSERT_FALSE(r.has_value());
        // Unlike the messages above, which use the release path, this one gives the full path
        // below the engine's root.
        EXPECT_EQ(r.error(), (UpdErr{Kind::integrity, "Verknüpfungen sind im Clientpfad nicht erlaubt: " +
                                                          in.engine->root() + "/VarnokQX3.exe"}));
    }

    // A folder without installed.bundle yields an integrity error of its own, before any single
    // file is named.
    TempDir fresh;
    auto e = NewEngine(fresh.path(), PinnedKey().value(), nullptr, {});
    ASSERT_TRUE(e.has_value());
    auto none = (*e)->VerifyInstalled();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), (UpdErr{Kind::integrity, "Client ist noch nicht installiert."}));
}

// Files are compared on several threads; the error names the first deviation in release order
// even when a later one is found first (the large file ahead of it takes longest to read).
TEST(Verify, OfTwoDeviationsTheFirstInReleaseOrderIsNamed) {
    const Files files = with(seeded, {{"bgm/theme.mp3", std::string(16 << 20, 'm')}});
    struct Case {
        const char* name;
        // Both forms are brought to one signature so they can share the loop; the full form
        // ignores the release argument because it reads the installed bundle itself.
        std::function<Status(Engine&, const Release&)> verify;
        UpdErr want;
    };
    const Case cases[] = {
        {"full", [](Engine& e, const Release&) -> Status {
             // The release in a successful result is dropped and just the error is carried over
             // into a Status.
             auto r = e.VerifyInstalled();
             return r ? Status{} : std::unexpected(r.error());
         },
         {Kind::integrity, "Clientdatei fehlt oder wurde verändert: bgm/theme.mp3"}},
        {"read-only", [](Engine& e, const Release& rel) { return e.verifyReadOnly(rel); },
         {Kind::close_clients, "pending update or changed file bgm/theme.mp3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installed in(files);
        // The replacement has the same 16 MiB length, so comparing sizes cannot reveal it and the
        // content must be read. The missing pack/root.pck can be noticed at once, which makes the
        // later deviation likely to be found first.
        writeFile(in.client / "bgm/theme.mp3", std::string(16 << 20, 'n'));
        ::unlink((in.client / "pack/root.pck").c_str());
        // Thread timing differs between runs, so a single pass could succeed by luck; twenty runs
        // make an error chosen by arrival order likely to show.
        for (int run = 0; run < 20; ++run) {
            auto r = c.verify(*in.engine, in.release);
            ASSERT_FALSE(r.has_value()) << "run " << run;
            ASSERT_EQ(r.error(), c.want) << "run " << run;
        }
    }
}

TEST(VerifyReadOnly, SeedFolderPassesTheFullButNotTheReadOnlyCheck) {
    Installed in(seeded);
    ::unlink((in.client / "config/tormel.cfg").c_str());
    // The file has to be unlinked first, since mkdir fails on an existing name. The path then
    // exists but is a folder, which is where the two checks differ.
    mkdir((in.client / "config/tormel.cfg").c_str(), 0755);
    EXPECT_TRUE(in.engine->VerifyInstalled().has_value());
    auto r = in.engine->verifyReadOnly(in.release);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (UpdErr{Kind::close_clients, "missing seed file config/tormel.cfg"}));
}

TEST(VerifyReadOnly, CachedReadOnlyTurnsEveryDeviationIntoCloseClients) {
    {
        Installed in(seeded);
        auto ok = in.engine->VerifyCachedReadOnly();
        ASSERT_TRUE(ok.has_value()) << ok.error().msg;
        EXPECT_EQ(ok->Serial, 3);
    }
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> arrange;
        UpdErr want;
    };
    // The first three cases end in close_clients, including the missing bundle that
    // VerifyInstalled reports as integrity. A foreign module keeps Kind::modules, with the file
    // name as its message.
    const Case cases[] = {
        {"changed file", [](const TempDir& d) { writeFile(d / "pack/locale.pck", "x"); },
         {Kind::close_clients, "pending update or changed file pack/locale.pck"}},
        {"pending transaction",
         [](const TempDir& d) { mkdir((d / (".varnok-patcher/txn-" + std::string(32, 'a'))).c_str(), 0755); },
         {Kind::close_clients, "pending update transaction"}},
        {"nothing installed", [](const TempDir& d) { ::unlink((d / ".varnok-patcher/installed.bundle").c_str()); },
         {Kind::close_clients, "no installed signed release"}},
        {"foreign module", [](const TempDir& d) { writeFile(d / "d3d9.dll", "hook"); }, {Kind::modules, "d3d9.dll"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installed in(seeded);
        c.arrange(in.client);
        // Taken after the damage and before the check, so the comparison below shows that a
        // refused check leaves the folder as it found it.
        const auto before = testing::snapshot(in.client.path());
        auto r = in.engine->VerifyCachedReadOnly();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.want);
        EXPECT_EQ(testing::snapshot(in.client.path()), before);
    }
}

TEST(VerifyReadOnly, AdditionalClientNeedsTheOfferedReleaseAlreadyOnDisk) {
    testing::FeedSite site;
    HttpFeed feed = site.feed();
    TempDir client;
    const Files v1 = baseFiles("v1");
    writeClient(client.path(), v1);
    // publish both offers serial 1 on the site and returns its signed bundle, so the installed and
    // the offered release start out identical.
    writeFile(client / ".varnok-patcher/installed.bundle", site.publish(1, v1));
    auto opened = NewReadOnlyEngine(client.path(), PinnedKey().value(), &feed, [] { return true; });
    ASSERT_FALSE(opened.has_value());  // no update.lock yet
    { auto full = NewEngine(client.path(), PinnedKey().value(), &feed, {}); }
    // The full engine in the block above left update.lock behind when it closed; the read-only
    // engine needs that file and does not create it.
    opened = NewReadOnlyEngine(client.path(), PinnedKey().value(), &feed, [] { return true; });
    ASSERT_TRUE(opened.has_value()) << opened.error().msg;
    Engine& e = **opened;

    auto same = e.VerifyAdditionalClient();
    ASSERT_TRUE(same.has_value()) << same.error().msg;
    EXPECT_EQ(same->Serial, 1);

    const auto before = testing::snapshot(client.path());
    // Serial 2 is now on offer while the disk still holds the v1 bytes. The files are measured
    // against the offered release, so an intact older client is refused.
    site.publish(2, baseFiles("v2"));
    auto newer = e.VerifyAdditionalClient();
    ASSERT_FALSE(newer.has_value());
    EXPECT_EQ(newer.error(), (UpdErr{Kind::close_clients, "pending update or changed file VarnokQX3.exe"}));

    // Serial 3 offers the v1 files again, which match the disk, so the raised MinPatcher is the
    // one thing left that can cause a refusal.
    site.publish(3, v1, [](Release& r) { r.MinPatcher = "1.4.6"; });
    auto old = e.VerifyAdditionalClient();
    ASSERT_FALSE(old.has_value());
    EXPECT_EQ(old.error(), (UpdErr{Kind::outdated, "updater too old"}));
    EXPECT_EQ(testing::snapshot(client.path()), before);
}

TEST(RuntimeRule, EveryRuntimeFileMustBeAReplaceEntry) {
    EXPECT_TRUE(RequireRuntime(makeRelease(1, baseFiles("a"))).has_value());
    for (std::string_view missing : runtimeFiles) {
        SCOPED_TRACE(std::string(missing));
        // The set is rebuilt in each round, so exactly one runtime file is absent at a time and
        // each is shown to be required by itself.
        Files f = baseFiles("a");
        f.erase(std::string(missing));
        auto r = RequireRuntime(makeRelease(1, f));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), (UpdErr{Kind::integrity, "DirectX-Laufzeit fehlt im Release."}));
    }
    Release wrongClass = makeRelease(1, baseFiles("a"));
    // The entry stays in the release but becomes a seed, whose content is not compared; being
    // listed is therefore not enough for a runtime file.
    for (auto& f : wrongClass.Files) {
        if (f.Path == "d3dx9_43.dll") f.Policy = "seed";
    }
    EXPECT_FALSE(RequireRuntime(wrongClass).has_value());
}

TEST(ModuleCheck, RefusesUnapprovedModulesAtTheTopOnly) {
    const Release release = makeRelease(1, baseFiles("a"));
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> arrange;
        // Holds the name expected in the error; nullopt means the folder must be accepted.
        std::optional<std::string> refused;
    };
    const Case cases[] = {
        {"only release files", [](const TempDir&) {}, std::nullopt},
        {"approved name in upper case", [](const TempDir& d) {
             // Approval ignores letter case: the release lists d3dx9_43.dll, and the upper-case
             // name on disk still matches it.
             std::filesystem::rename(d / "d3dx9_43.dll", d / "D3DX9_43.DLL");
         },
         std::nullopt},
        {"module inside a sub-folder", [](const TempDir& d) { writeFile(d / "pack/d3d9.dll", "x"); }, std::nullopt},
        {"mypython.zip is no candidate", [](const TempDir& d) { writeFile(d / "mypython.zip", "x"); }, std::nullopt},
        {"other extensions are no candidates", [](const TempDir& d) { writeFile(d / "notes.dll.txt", "x"); },
         std::nullopt},
        {"foreign dll", [](const TempDir& d) { writeFile(d / "d3d9.dll", "x"); }, "d3d9.dll"},
        {"plug-in", [](const TempDir& d) { writeFile(d / "foo.asi", "x"); }, "foo.asi"},
        {"python zip", [](const TempDir& d) { writeFile(d / "python27.zip", "x"); }, "python27.zip"},
        {"python zip in any case", [](const TempDir& d) { writeFile(d / "Python.ZIP", "x"); }, "Python.ZIP"},
        {"script module", [](const TempDir& d) { writeFile(d / "hook.PYW", "x"); }, "hook.PYW"},
        {"folder with an approved name",
         [](const TempDir& d) {
             ::unlink((d / "d3dcompiler_43.dll").c_str());
             mkdir((d / "d3dcompiler_43.dll").c_str(), 0755);
         },
         "d3dcompiler_43.dll"},
        {"link with an approved name",
         [](const TempDir& d) {
             // The target is named real.bin, whose extension is no candidate, so the refusal can
             // come from nothing but the link.
             std::filesystem::rename(d / "d3dx9_43.dll", d / "real.bin");
             symlink((d / "real.bin").c_str(), (d / "d3dx9_43.dll").c_str());
         },
         "d3dx9_43.dll"},
        {"first refused in name order", [](const TempDir& d) {
             // Created in reverse name order, so a result that followed creation order would name
             // zz.asi instead.
             writeFile(d / "zz.asi", "x");
             writeFile(d / "aa.pyd", "x");
         },
         "aa.pyd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir client;
        writeClient(client.path(), baseFiles("a"));
        c.arrange(client);
        const auto before = testing::snapshot(client.path());
        auto r = CheckLocalModules(client.path(), release);
        if (c.refused) {
            ASSERT_FALSE(r.has_value());
            // The message repeats the name as spelled on disk, for example Python.ZIP, not a
            // lower-cased form.
            EXPECT_EQ(r.error(), (UpdErr{Kind::modules, *c.refused}));
        } else {
            EXPECT_TRUE(r.has_value()) << r.error().msg;
        }
        EXPECT_EQ(testing::snapshot(client.path()), before);  // nothing is ever removed
    }
}

TEST(ModuleCheck, TooManyTopLevelEntriesAreRefusedUnseen) {
    const Release release = makeRelease(1, baseFiles("a"));
    TempDir client;
    writeClient(client.path(), baseFiles("a"));
    // Fill the top level up to the limit with harmless names.
    const auto have = static_cast<size_t>(std::distance(std::filesystem::directory_iterator(client.path()), {}));
    // Existing entries count towards the limit: with 10 present, the loop adds f10 to f4095, which
    // is 4086 files and 4096 entries in total.
    for (size_t i = have; i < 4096; ++i) writeFile(client / ("f" + std::to_string(i)), "");
    // The limit is inclusive: exactly 4096 entries are still examined and accepted.
    EXPECT_TRUE(CheckLocalModules(client.path(), release).has_value());
    // One more, and a refused module first in name order: the count decides before any look.
    writeFile(client / "aaa.asi", "");
    auto r = CheckLocalModules(client.path(), release);
    ASSERT_FALSE(r.has_value());
    // With 4097 entries the error carries a fixed marker in place of a file name, so aaa.asi does
    // not appear in it.
    EXPECT_EQ(r.error(), (UpdErr{Kind::modules, "[4096+]"}));
}

}  // namespace
}  // namespace varnok
