// The update transaction against a real nginx over HTTPS: what it installs, what it leaves alone,
// the progress it reports, and how every abort leaves the client exactly as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <linux/fs.h>

#include "build_config.h"
#include "engine/journal.h"
#include "engine_fixture.h"
#include "fs/fileinfo.h"
#include "fs/ops_double.h"

namespace varnok {
namespace {

using testing::baseFiles;
using testing::Event;
using testing::FeedSite;
using testing::Files;
using testing::hasTxnFolder;
using testing::onDisk;
using testing::readFile;
using testing::snapshot;
using testing::TempDir;
using testing::with;
using testing::writeClient;
using testing::writeFile;

class UpdateTest : public ::testing::Test {
protected:
    UpdateTest() : feed(site.feed()) { reopen(); }

    void reopen() {
        engine.reset();
        auto e = NewEngine(client.path(), PinnedKey().value(), &feed, probe.fn());
        if (!e) throw std::runtime_error(e.error().msg);
        engine = std::move(*e);
        events.clear();
        testing::recordProgress(*engine, &events);
    }

    std::string root() const { return client.path(); }
    std::string installedBundle() const { return readFile(client / ".varnok-patcher/installed.bundle"); }

    // The client's files as the release names them, plus foreign files, as a snapshot.
    std::map<std::string, std::string> expected(const Files& release, const std::map<std::string, std::string>& foreign) {
        TempDir model;
        writeClient(model.path(), release);
        for (const auto& [k, v] : foreign) writeFile(model / k, v);
        return snapshot(model.path());
    }

    // Release one installed and release two published; the paths two changes, in release order.
    std::vector<std::string> oneInstalledTwoPublished(const Files& v1, const Files& v2) {
        site.publish(1, v1);
        EXPECT_TRUE(engine->Update().has_value());
        site.publish(2, v2);
        std::vector<std::string> changed;
        for (const auto& [k, v] : v2) {
            if (v1.at(k) != v) changed.push_back(k);
        }
        return changed;
    }

    std::vector<std::string> stages() const {
        std::vector<std::string> s;
        for (const auto& e : events) {
            if (s.empty() || s.back() != e.stage) s.push_back(e.stage);
        }
        return s;
    }

    FeedSite site;
    TempDir client;
    HttpFeed feed;
    testing::Probe probe;
    std::unique_ptr<Engine> engine;
    std::vector<Event> events;
};

TEST_F(UpdateTest, FreshInstallBringsTheFolderToTheReleaseAndTouchesNothingElse) {
    const Files release = with(baseFiles("v1"), {{"README.txt", "notes v1"},
                                                 {"bgm/theme.mp3", std::string(300000, 'm')},
                                                 {"config/tormel.cfg", "defaults"}});
    const std::string bundle = site.publish(1, release);
    const std::map<std::string, std::string> foreign = {{"screenshots/a.png", "mine"}, {"notes.txt", "player"}};
    for (const auto& [k, v] : foreign) writeFile(client / k, v);
    // Left by older patchers at the top; removed after an update. A folder of that name stays.
    writeFile(client / "PATCHER-UPDATE.txt", "old note");
    writeFile(client / "README.txt", "old readme");

    auto r = engine->Update();
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(r->Serial, 1);
    EXPECT_EQ(snapshot(root()), expected(release, foreign));
    EXPECT_EQ(installedBundle(), bundle);
    EXPECT_EQ(testing::stateEntries(root()), (std::vector<std::string>{"installed.bundle", "update.lock"}));

    // Progress: manifest, one check per file, downloads, one install per change, done.
    EXPECT_EQ(stages(), (std::vector<std::string>{"manifest", "check", "download", "install", "done"}));
    EXPECT_EQ(events.front(), (Event{"manifest", "", 0, 0}));
    EXPECT_EQ(events.back(), (Event{"done", "", 1, 1}));
    const int64_t n = static_cast<int64_t>(release.size());
    int64_t total = 0;
    for (const auto& [k, v] : release) total += static_cast<int64_t>(v.size());
    std::vector<Event> checks, installs;
    int64_t lastDownload = 0;
    for (const auto& e : events) {
        if (e.stage == "check") checks.push_back(e);
        if (e.stage == "install") installs.push_back(e);
        if (e.stage == "download") {
            EXPECT_EQ(e.total, total);
            EXPECT_GE(e.done, lastDownload);  // bytes of all downloads so far only grow
            lastDownload = e.done;
        }
    }
    EXPECT_EQ(lastDownload, total);
    ASSERT_EQ(static_cast<int64_t>(checks.size()), n);
    ASSERT_EQ(static_cast<int64_t>(installs.size()), n);
    auto it = release.begin();
    for (int64_t i = 0; i < n; ++i, ++it) {
        EXPECT_EQ(checks[static_cast<size_t>(i)], (Event{"check", "", i + 1, n}));
        EXPECT_EQ(installs[static_cast<size_t>(i)], (Event{"install", it->first, i + 1, n}));
    }
}

TEST_F(UpdateTest, UpToDateClientOnlyRewritesTheInstalledBundle) {
    const Files release = baseFiles("v1");
    const std::string bundle = site.publish(1, release);
    writeClient(root(), release);
    const auto before = snapshot(root());
    const size_t requestsBefore = site.requests().size();

    auto r = engine->Update();
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(stages(), (std::vector<std::string>{"manifest", "check", "current"}));
    EXPECT_EQ(events.back(), (Event{"current", "", 1, 1}));
    EXPECT_EQ(installedBundle(), bundle);
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_FALSE(hasTxnFolder(root()));
    // Only the manifest was fetched.
    const auto reqs = site.requests(requestsBefore + 1);
    ASSERT_EQ(reqs.size(), requestsBefore + 1);
    EXPECT_NE(reqs.back().find("/manifest.bundle "), std::string::npos);
}

TEST_F(UpdateTest, SeedFilesAreInstalledOnlyWhenMissing) {
    const Files release =
        with(baseFiles("v1"), {{"config/tormel.cfg", "publisher defaults"}, {"config/mouse.cfg", "mouse defaults"}});
    site.publish(1, release);
    writeClient(root(), baseFiles("v1"));
    writeFile(client / "config/tormel.cfg", "the player's own settings");

    ASSERT_TRUE(engine->Update().has_value());
    EXPECT_EQ(readFile(client / "config/tormel.cfg"), "the player's own settings");
    EXPECT_EQ(readFile(client / "config/mouse.cfg"), "mouse defaults");
    // Only the missing seed file was a change.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.stage == "install"; }), 1);
}

TEST_F(UpdateTest, SecondReleaseReplacesChangedFilesAndKeepsForeignOnes) {
    const Files v1 = with(baseFiles("v1"), {{"bgm/theme.mp3", "theme v1"}});
    site.publish(1, v1);
    ASSERT_TRUE(engine->Update().has_value());
    writeFile(client / "pack/mine.txt", "a foreign file inside a client folder");
    writeFile(client / "bgm/extra.mp3", "music the release does not list");

    Files v2 = with(v1, {{"VarnokQX3.exe", "exe v2, longer than before"}, {"pack/new.pck", "new pack"}});
    v2.erase("bgm/theme.mp3");  // no longer listed: stays on disk, untouched
    const std::string bundle = site.publish(2, v2);
    auto r = engine->Update();
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(r->Serial, 2);
    EXPECT_EQ(snapshot(root()), expected(v2, {{"pack/mine.txt", "a foreign file inside a client folder"},
                                              {"bgm/extra.mp3", "music the release does not list"},
                                              {"bgm/theme.mp3", "theme v1"}}));
    EXPECT_EQ(installedBundle(), bundle);
    EXPECT_FALSE(hasTxnFolder(root()));
}

TEST_F(UpdateTest, RefusalsBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        UpdErr want;
    };
    const Case cases[] = {
        {"folder in place of a client file",
         [&] {
             site.publish(1, baseFiles("v1"));
             mkdir((client / "VarnokQX3.exe").c_str(), 0755);
         },
         {Kind::integrity, "Vorhandener Eintrag ist keine normale Datei: VarnokQX3.exe"}},
        {"updater too old",
         [&] { site.publish(1, baseFiles("v1"), [](Release& r) { r.MinPatcher = "1.5"; }); },
         {Kind::outdated, "Dieses Paket ist veraltet (Updater-Stand 1.4.5, benötigt 1.5). Bitte lade das aktuelle "
                          "Paket von " VARNOK_DOWNLOAD_PAGE " herunter."}},
        {"older release than installed",
         [&] {
             writeFile(client / ".varnok-patcher/installed.bundle", testing::signRelease(testing::makeRelease(5, baseFiles("v5"))));
             site.publish(4, baseFiles("v4"));
         },
         {Kind::integrity, "Der Server bietet eine ältere oder widersprüchliche Version an."}},
        {"game running at the start of the changes",
         [&] {
             site.publish(1, baseFiles("v1"));
             probe.startGameNow();
         },
         {Kind::game_running,
          "Bitte VarnokQX3 vollständig schließen. Während das Spiel läuft, werden keine Dateien geändert."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto before = snapshot(root());
        const auto stateBefore = testing::stateEntries(root());
        auto r = engine->Update();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.want);
        EXPECT_EQ(snapshot(root()), before);
        EXPECT_EQ(testing::stateEntries(root()), stateBefore);
        // Reset for the next case.
        probe.stopGame();
        std::filesystem::remove_all(client.path() + "/VarnokQX3.exe");
        std::filesystem::remove(client.path() + "/.varnok-patcher/installed.bundle");
    }
}

TEST_F(UpdateTest, CorruptDownloadAbortsAndLeavesTheClientUnchanged) {
    const Files v1 = baseFiles("v1");
    site.publish(1, v1);
    ASSERT_TRUE(engine->Update().has_value());
    const std::string v1Bundle = installedBundle();
    const auto before = snapshot(root());

    site.publish(2, baseFiles("v2"));
    // Same size, other bytes: only the digest can tell.
    std::string wrong = baseFiles("v2").at("pack/locale.pck");
    wrong[0] ^= 0x20;
    site.serve(2, "pack/locale.pck", wrong);
    auto r = engine->Update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (UpdErr{Kind::integrity, "Dateiprüfung fehlgeschlagen: pack/locale.pck"}));
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_EQ(installedBundle(), v1Bundle);
    EXPECT_FALSE(hasTxnFolder(root()));
}

// A downloaded file is read back from disk before it may be installed: a change made once it has
// arrived whole (its bytes were right on the wire) stops the update before any client file is
// touched, however the checks running beside the download interleave with it.
TEST_F(UpdateTest, ADownloadedFileChangedBeforeItsInstallIsNeverInstalled) {
    const Files v1 = with(baseFiles("v1"), {{"bgm/theme.mp3", std::string(8 << 20, 'm')}});
    site.publish(1, v1);
    std::vector<std::string> order;
    for (const auto& [path, content] : v1) order.push_back(path);
    const auto txnEntry = [&](const std::string& path) {
        const auto k = std::find(order.begin(), order.end(), path) - order.begin();
        for (const auto& n : testing::stateEntries(root())) {
            if (n.starts_with("txn-")) return root() + "/.varnok-patcher/" + n + "/new-" + std::to_string(k);
        }
        throw std::runtime_error("no transaction folder");
    };
    const auto before = snapshot(root());

    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::set<std::string> changed;
        engine->Report = [&](std::string_view stage, std::string_view msg, int64_t, int64_t) {
            const std::string path(msg);
            if (stage != "download" || changed.contains(path)) return;
            if (path != "bgm/theme.mp3" && path != "pack/root.pck") return;
            const std::string entry = txnEntry(path);
            const auto st = lookAt(entry);
            if (!st || st->st_size != static_cast<off_t>(v1.at(path).size())) return;  // not whole yet
            changed.insert(path);
            const int fd = ::open(entry.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, "x", 1, 0), 1);
            ::close(fd);
        };
        auto r = engine->Update();
        ASSERT_FALSE(r.has_value());
        ASSERT_EQ(changed, (std::set<std::string>{"bgm/theme.mp3", "pack/root.pck"}));
        ASSERT_EQ(r.error(), (UpdErr{Kind::integrity, "Zwischengespeicherte Datei wurde verändert."}));
        ASSERT_EQ(snapshot(root()), before);
        ASSERT_FALSE(hasTxnFolder(root()));
    }
}

// Checked once whole, a cached file may still be changed before its turn to be installed: it is
// refused there (its contents are not read again; what it looked like at the check is compared),
// and the update rolls back. Written in place with the same size, and replaced by another file.
TEST_F(UpdateTest, ACachedFileChangedAfterItsCheckIsNotInstalled) {
    const Files v1 = baseFiles("v1");
    site.publish(1, v1);
    ASSERT_TRUE(engine->Update().has_value());
    const auto before = snapshot(root());
    const Files v2 = baseFiles("v2");
    site.publish(2, v2);
    std::vector<std::string> changed;
    for (const auto& [k, v] : v2) {
        if (v1.at(k) != v) changed.push_back(k);
    }
    ASSERT_GE(changed.size(), 2u);
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "written in place");
        engine->afterInstall = [&](size_t l) -> Status {
            if (l != 0) return {};
            for (const auto& n : testing::stateEntries(root())) {
                if (!n.starts_with("txn-")) continue;
                const std::string cached = root() + "/.varnok-patcher/" + n + "/new-1";
                const std::string body = readFile(cached);
                if (replace) {
                    writeFile(cached + ".tmp", body);
                    EXPECT_EQ(::rename((cached + ".tmp").c_str(), cached.c_str()), 0);
                } else {
                    const int fd = ::open(cached.c_str(), O_WRONLY);
                    EXPECT_GE(fd, 0);
                    EXPECT_EQ(::pwrite(fd, body.data(), 1, 0), 1);  // the same byte: only the stamp tells
                    ::close(fd);
                }
            }
            return {};
        };
        auto r = engine->Update();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), (UpdErr{Kind::integrity, "Zwischengespeicherte Datei wurde verändert."}));
        EXPECT_EQ(snapshot(root()), before);
        EXPECT_FALSE(hasTxnFolder(root()));
    }
    engine->afterInstall = nullptr;
}

TEST_F(UpdateTest, GameStartingDuringDownloadsStopsBeforeAnyClientFileChanges) {
    site.publish(1, baseFiles("v1"));
    ASSERT_TRUE(engine->Update().has_value());
    const auto before = snapshot(root());
    site.publish(2, baseFiles("v2"));
    events.clear();
    // First probe (before the downloads) says no, the one after the downloads says yes.
    probe.startGameAtCall(*probe.calls + 2);
    auto r = engine->Update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::game_running);
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_FALSE(hasTxnFolder(root()));
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const Event& e) { return e.stage == "install"; }));
}

TEST_F(UpdateTest, WithReusedAnswersEachPassStillLooksAfreshFirst) {
    site.publish(1, baseFiles("v1"));
    ASSERT_TRUE(engine->Update().has_value());
    const auto before = snapshot(root());
    site.publish(2, baseFiles("v2"));
    events.clear();
    engine->reuseClearProbes(true);
    // The probe after the downloads says no; the game starts right after it. The install pass
    // must not lean on that answer, nor the rollback pass on anything before it.
    probe.startGameAtCall(*probe.calls + 3);
    auto r = engine->Update();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().msg.find("Bitte VarnokQX3 vollständig schließen."), std::string::npos) << r.error().msg;
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const Event& e) { return e.stage == "install"; }));

    // Once the game is gone, the next pass looks again rather than keeping "running".
    probe.stopGame();
    auto v = engine->VerifyInstalled();
    ASSERT_TRUE(v.has_value()) << v.error().msg;
    EXPECT_EQ(v->Serial, 1);
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_FALSE(hasTxnFolder(root()));
}

// After the second change is in place, the player edits the file of the third: the update stops
// and everything installed before comes back, whatever the edit left of the file's size.
TEST_F(UpdateTest, ClientFileEditedDuringInstallRestoresEverythingInstalledBefore) {
    const Files v1 = baseFiles("v1");
    // Changes are in release (path) order.
    const auto changed = oneInstalledTwoPublished(v1, baseFiles("v2"));
    ASSERT_GE(changed.size(), 3u);
    const std::string path = onDisk(root(), changed[2]);
    const std::string old = v1.at(changed[2]);
    // The same size, one byte changed in place: nothing but the content tells.
    std::string inPlace = old;
    inPlace[0] = static_cast<char>(inPlace[0] ^ 1);
    const std::vector<std::pair<const char*, std::function<void()>>> edits = {
        {"rewritten with other content", [&] { writeFile(path, "edited by the player"); }},
        {"one byte changed in place",
         [&] {
             const int fd = ::open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, inPlace.data(), 1, 0), 1);
             ::close(fd);
         }},
    };
    for (const auto& [what, edit] : edits) {
        // Older than any file system's tick: the install trusts the file's stamp, not a new read.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        engine->afterInstall = [&](size_t l) -> Status {
            if (l == 1) edit();
            return {};
        };
        auto r = engine->Update();
        ASSERT_FALSE(r.has_value()) << what;
        EXPECT_EQ(r.error(), (UpdErr{Kind::integrity, "Clientdatei wurde während des Updates verändert: " + changed[2]}))
            << what;
        Files want = v1;
        want[changed[2]] = readFile(path);
        EXPECT_NE(want[changed[2]], old) << what;
        EXPECT_EQ(snapshot(root()), expected(want, {})) << what;
        EXPECT_FALSE(hasTxnFolder(root())) << what;
        writeFile(path, old);  // as release 1 had it, for the next edit
    }
}

// A client file swapped for a link after the examination is refused at its install: nothing is
// written through the link, and what was installed before goes back.
TEST_F(UpdateTest, ClientFileSwappedForALinkDuringInstallIsRefused) {
    const Files v1 = baseFiles("v1");
    const auto changed = oneInstalledTwoPublished(v1, baseFiles("v2"));
    ASSERT_GE(changed.size(), 3u);
    TempDir outside;
    const std::string target = outside.path() + "/target";
    writeFile(target, "outside");
    const std::string path = onDisk(root(), changed[2]);
    engine->afterInstall = [&](size_t l) -> Status {
        if (l == 1) {
            EXPECT_EQ(::unlink(path.c_str()), 0);
            EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        }
        return {};
    };
    auto r = engine->Update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (UpdErr{Kind::integrity, "Verknüpfungen sind im Clientpfad nicht erlaubt: " + path}));
    EXPECT_EQ(readFile(target), "outside");
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(readFile(onDisk(root(), changed[i])), v1.at(changed[i])) << changed[i];
    EXPECT_FALSE(hasTxnFolder(root()));
}

TEST_F(UpdateTest, FailureAfterInstallingRollsBackToThePreviousReleaseExactly) {
    const Files v1 = with(baseFiles("v1"), {{"config/channel.inf", "channel 1"}});
    site.publish(1, v1);
    ASSERT_TRUE(engine->Update().has_value());
    const std::string v1Bundle = installedBundle();
    writeFile(client / "foreign.dat", "not the updater's");
    const auto before = snapshot(root());

    // v2 changes four files and adds two (which rollback must remove again): six changes.
    const Files v2 = with(baseFiles("v2"), {{"config/channel.inf", "channel 1"}, {"bgm/new.mp3", "new music"},
                                            {"README.txt", "notes v2"}});
    site.publish(2, v2);
    size_t installed = 0;
    engine->afterInstall = [&](size_t l) -> Status {
        installed = l + 1;
        if (l == 5) return std::unexpected(UpdErr{Kind::other, "stop here"});
        return {};
    };
    auto r = engine->Update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (UpdErr{Kind::other, "stop here"}));
    EXPECT_EQ(installed, 6u);
    EXPECT_EQ(snapshot(root()), [&] {
        auto s = before;
        // Folders created for new files stay (empty); nothing else differs.
        s["Patchnotizen"] = "<dir>";
        s["bgm"] = "<dir>";
        return s;
    }());
    EXPECT_EQ(installedBundle(), v1Bundle);
    EXPECT_FALSE(hasTxnFolder(root()));
}

// v1 -> v2 changes four existing files (two renames each) and adds one (one rename).
class FailingRenameTest : public UpdateTest {
protected:
    static constexpr int kInstallRenames = 9;

    FailingRenameTest() {
        engine->useOps(ops);
        site.publish(1, v1);
        if (!engine->Update()) throw std::runtime_error("v1 did not install");
        writeFile(client / "foreign.dat", "not the updater's");
        before = snapshot(root());
        v1Bundle = installedBundle();
        site.publish(2, v2);
    }

    // The client as before, give or take the empty folder made for the new file.
    std::map<std::string, std::string> nowWithoutEmptyBgm() const {
        auto s = snapshot(root());
        if (s.contains("bgm") && s.at("bgm") == "<dir>" && !s.contains("bgm/new.mp3")) s.erase("bgm");
        return s;
    }

    const Files v1 = baseFiles("v1");
    const Files v2 = with(baseFiles("v2"), {{"bgm/new.mp3", "new music"}});
    std::map<std::string, std::string> before;
    std::string v1Bundle;
    testing::OpsDouble<> ops;
};

// Every rename of a client file goes through the operations seam: failing each one in turn, the
// update stops there and the client is exactly the old release again.
TEST_F(FailingRenameTest, AFailureAtAnyRenameOfTheInstallRestoresTheOldRelease) {
    const UpdErr refused{Kind::disk, "rename refused"};
    int failedAt = 1;
    for (;; ++failedAt) {
        int renames = 0;
        ops.onRename = [&](const testing::Move& m) -> Status {
            if (++renames == failedAt) return std::unexpected(refused);
            return m.rename();
        };
        auto r = engine->Update();
        if (r.has_value()) break;
        ASSERT_EQ(r.error(), refused) << "rename " << failedAt;
        ASSERT_EQ(nowWithoutEmptyBgm(), before) << "rename " << failedAt;
        ASSERT_EQ(installedBundle(), v1Bundle) << "rename " << failedAt;
        ASSERT_FALSE(hasTxnFolder(root())) << "rename " << failedAt;
    }
    EXPECT_EQ(failedAt, kInstallRenames + 1);
    EXPECT_EQ(snapshot(root()), expected(v2, {{"foreign.dat", "not the updater's"}}));
}

// A rollback whose renames fail too keeps the transaction folder with every saved file; the next
// recovery, with working renames, brings the old release back.
TEST_F(FailingRenameTest, ARollbackThatCannotRenameKeepsTheBackupsForTheNextRecovery) {
    int renames = 0;
    ops.onRename = [&](const testing::Move& m) -> Status {
        // The fifth rename puts the third change's new file in place; from there on none works.
        if (++renames >= 5) return std::unexpected(UpdErr{Kind::other, "rename refused"});
        return m.rename();
    };
    auto r = engine->Update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::integrity);
    EXPECT_TRUE(r.error().msg.starts_with("Update abgebrochen. Sicherungen bleiben in " + root() +
                                          "/.varnok-patcher/txn-"))
        << r.error().msg;
    ASSERT_TRUE(hasTxnFolder(root()));
    EXPECT_NE(nowWithoutEmptyBgm(), before);

    ops.onRename = nullptr;
    auto settled = engine->Recover();
    ASSERT_TRUE(settled.has_value()) << settled.error().msg;
    EXPECT_EQ(nowWithoutEmptyBgm(), before);
    EXPECT_EQ(installedBundle(), v1Bundle);
    EXPECT_FALSE(hasTxnFolder(root()));
}

TEST_F(UpdateTest, GameStartingDuringInstallKeepsTheTransactionForTheNextRun) {
    const Files v1 = baseFiles("v1");
    site.publish(1, v1);
    ASSERT_TRUE(engine->Update().has_value());
    const auto before = snapshot(root());
    const Files v2 = baseFiles("v2");
    const std::string v2Bundle = site.publish(2, v2);
    engine->afterInstall = [&](size_t l) -> Status {
        if (l == 2) probe.startGameNow();
        return {};
    };
    auto r = engine->Update();
    ASSERT_FALSE(r.has_value());
    // Rollback itself refuses to move files while the game runs: everything stays for recovery,
    // and the player is told that a running game is the cause.
    EXPECT_EQ(r.error().kind, Kind::game_running);
    EXPECT_NE(r.error().msg.find("Update abgebrochen. Sicherungen bleiben in " + root() + "/.varnok-patcher/txn-"),
              std::string::npos)
        << r.error().msg;
    EXPECT_TRUE(hasTxnFolder(root()));

    // The game is gone: the next verification rolls the transaction back first.
    probe.stopGame();
    engine->afterInstall = nullptr;
    auto v = engine->VerifyInstalled();
    ASSERT_TRUE(v.has_value()) << v.error().msg;
    EXPECT_EQ(v->Serial, 1);
    EXPECT_EQ(snapshot(root()), before);
    EXPECT_FALSE(hasTxnFolder(root()));

    auto again = engine->Update();
    ASSERT_TRUE(again.has_value()) << again.error().msg;
    EXPECT_EQ(snapshot(root()), expected(v2, {}));
    EXPECT_EQ(installedBundle(), v2Bundle);
}

TEST_F(UpdateTest, RemoveRootNotesOnlyRemovesRegularFiles) {
    writeFile(client / "PATCHER-UPDATE.txt", "x");
    mkdir((client / "README.txt").c_str(), 0755);
    writeFile(client / "README.txt/keep", "inside");
    writeFile(client / "elsewhere.txt", "target");
    engine->removeRootNotes();
    EXPECT_FALSE(testing::exists(client / "PATCHER-UPDATE.txt"));
    EXPECT_EQ(readFile(client / "README.txt/keep"), "inside");

    std::filesystem::remove_all(client / "README.txt");
    ASSERT_EQ(symlink((client / "elsewhere.txt").c_str(), (client / "README.txt").c_str()), 0);
    engine->removeRootNotes();
    EXPECT_TRUE(testing::exists(client / "README.txt"));
    EXPECT_EQ(readFile(client / "elsewhere.txt"), "target");
}

// Another process exchanges the client's pack folder with a link to an outside folder, back and
// forth, while the engine works.
struct PackLinkSwapper {
    TempDir outside;
    std::string pack, swap;
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit PackLinkSwapper(const std::string& root) : pack(root + "/pack"), swap(root + "/pack-swap") {
        EXPECT_EQ(::symlink(outside.path().c_str(), swap.c_str()), 0);
    }
    bool exchange() const {
        return ::syscall(SYS_renameat2, AT_FDCWD, pack.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0;
    }
    void start() {
        stop = false;
        thread = std::thread([this] {
            while (!stop) exchange();
        });
    }
    // Stops swapping and puts the real folder back under its name.
    void finish() {
        stop = true;
        thread.join();
        struct stat st;
        if (::lstat(pack.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            EXPECT_TRUE(exchange());
        }
    }
    // The first entry that reached the outside folder; empty when none did.
    std::string leaked() const {
        for (const auto& e : std::filesystem::directory_iterator(outside.path())) return e.path().string();
        return "";
    }
    // A release with many pack files, so that the swapping meets many renames.
    static Files release(int serial, int packFiles) {
        Files f = baseFiles("r" + std::to_string(serial));
        for (int i = 0; i < packFiles; ++i) f["pack/extra" + std::to_string(i) + ".pck"] = "pack " + std::to_string(serial);
        return f;
    }
};

// Whatever each update reports, no client file is ever written outside the client folder.
TEST_F(UpdateTest, AFolderSwappedForALinkDuringTheInstallNeverSendsFilesOutside) {
    constexpr int kRounds = 2000;
    site.publish(1, PackLinkSwapper::release(1, 24));
    ASSERT_TRUE(engine->Update().has_value());
    PackLinkSwapper swapper(root());
    for (int round = 2; round <= kRounds + 1; ++round) {
        site.publish(round, PackLinkSwapper::release(round, 24));
        swapper.start();
        (void)engine->Update();
        swapper.finish();
        ASSERT_EQ(swapper.leaked(), "") << "round " << round;
    }
}

// The same swapping while recovery rolls back a transaction that a starting game interrupted:
// the rollback's renames never reach through the link.
TEST_F(UpdateTest, AFolderSwappedForALinkDuringRecoveryNeverSendsFilesOutside) {
    constexpr int kRounds = 400;
    site.publish(1, PackLinkSwapper::release(1, 64));
    ASSERT_TRUE(engine->Update().has_value());
    PackLinkSwapper swapper(root());
    int interrupted = 0;
    for (int round = 2; round <= kRounds + 1; ++round) {
        site.publish(round, PackLinkSwapper::release(round, 64));
        // A game starts near the end of the install: the transaction stays for recovery.
        engine->afterInstall = [&](size_t l) -> Status {
            if (l == 60) probe.startGameNow();
            return {};
        };
        auto r = engine->Update();
        engine->afterInstall = nullptr;
        probe.stopGame();
        if (!r.has_value() && hasTxnFolder(root())) ++interrupted;
        swapper.start();
        (void)engine->Recover();
        swapper.finish();
        ASSERT_EQ(swapper.leaked(), "") << "round " << round;
        // What recovery could not finish under the swapping, it finishes now, in place.
        auto settled = engine->Recover();
        ASSERT_TRUE(settled.has_value()) << "round " << round << ": " << settled.error().msg;
        ASSERT_FALSE(hasTxnFolder(root())) << "round " << round;
    }
    EXPECT_EQ(interrupted, kRounds);
}

// Every file of a release named with a chunk index, as a publisher with indexes writes it.
void indexEveryFile(Release& r) {
    for (ReleaseFile& f : r.Files) f.Chunks = ChunkRef{44, std::string(64, 'c')};
}

// Whether a file needs fetching depends on its content, not on how it may be fetched: an index
// added to or dropped from unchanged files downloads nothing.
TEST_F(UpdateTest, AChunkIndexAddedOrDroppedLeavesUnchangedFilesAlone) {
    const Files release = baseFiles("v1");
    site.publish(1, release);
    ASSERT_TRUE(engine->Update().has_value());
    const auto before = snapshot(root());
    const struct {
        int64_t serial;
        std::function<void(Release&)> tweak;
    } steps[] = {{2, indexEveryFile}, {3, {}}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.serial);
        const std::string bundle = site.publish(step.serial, release, step.tweak);
        const size_t requestsBefore = site.requests().size();
        events.clear();
        auto r = engine->Update();
        ASSERT_TRUE(r.has_value()) << r.error().msg;
        EXPECT_EQ(stages(), (std::vector<std::string>{"manifest", "check", "current"}));
        EXPECT_EQ(installedBundle(), bundle);
        EXPECT_EQ(snapshot(root()), before);
        const auto reqs = site.requests(requestsBefore + 1);
        ASSERT_EQ(reqs.size(), requestsBefore + 1);
        EXPECT_NE(reqs.back().find("/manifest.bundle "), std::string::npos);
    }
}

// A journal keeps each file as path, size, digest and policy. Once applied, it must still match a
// release whose files name chunk indexes, or the finished install would be taken for a tampered one.
TEST_F(UpdateTest, AnAppliedJournalOfAReleaseWithChunkIndexesIsCompleted) {
    const Files v1 = baseFiles("v1");
    const Files v2 = baseFiles("v2");
    site.publish(1, v1);
    ASSERT_TRUE(engine->Update().has_value());

    // What a crash right after the journal was marked applied leaves behind.
    Release two = testing::makeRelease(2, v2);
    indexEveryFile(two);
    const std::string bundle = testing::signRelease(two);
    const std::string txn = client / (".varnok-patcher/txn-" + std::string(32, '5'));
    writeFile(txn + "/" + std::string(releaseBundleName), bundle);
    Journal journal;
    journal.Applied = true;
    for (const auto& [path, content] : v2) {
        if (v1.at(path) == content) continue;
        journal.Changes.push_back(Change{testing::entryFor(path, content), true, int64_t(v1.at(path).size()),
                                         sha256Hex(v1.at(path))});
        writeFile(txn + "/" + oldEntry(journal.Changes.size() - 1), v1.at(path));
    }
    ASSERT_FALSE(journal.Changes.empty());
    writeClient(root(), v2);
    writeFile(txn + "/" + std::string(journalName), encodeJournal(journal));

    auto settled = engine->Recover();
    ASSERT_TRUE(settled.has_value()) << settled.error().msg;
    EXPECT_EQ(installedBundle(), bundle);
    EXPECT_EQ(snapshot(root()), expected(v2, {}));
    EXPECT_FALSE(hasTxnFolder(root()));
}

}  // namespace
}  // namespace varnok
