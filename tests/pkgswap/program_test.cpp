// The swap commands of the built varnok-update: packages published with varnok-publish on a real
// nginx over HTTPS, swapped in by the installed package's own varnok-update, rolled back,
// confirmed and repaired after an interruption.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "swap_fixture.h"
#include "support/held_lock.h"
#include "support/nginx.h"
#include "common/sha256.h"
#include "pkgswap/backups.h"
#include "texts/texts.h"

namespace varnok {
namespace {

using namespace varnok::testing;

std::vector<nlohmann::json> jsonLines(const std::string& out) {
    std::vector<nlohmann::json> v;
    size_t i = 0;
    while (i < out.size()) {
        size_t e = out.find('\n', i);
        if (e == std::string::npos) e = out.size();
        v.push_back(nlohmann::json::parse(out.substr(i, e - i)));
        i = e + 1;
    }
    return v;
}

std::vector<nlohmann::json> ofType(const std::vector<nlohmann::json>& lines, const std::string& type) {
    std::vector<nlohmann::json> v;
    for (const auto& l : lines) {
        if (l.value("type", "") == type) v.push_back(l);
    }
    return v;
}

// Runs an apply in a child process that stops right after the exchange: the new package is in
// place, the previous one still at the unpacked path, the journal open.
int stopRightAfterExchange(SwapFixture& f) {
    return inChild([&] {
        f.ops.onExchange = [](const Move& m) -> Status {
            auto r = m.exchange();
            ::_exit(r ? kStopped : 1);
        };
        (void)f.apply();
    });
}

// A data folder, an installed package around the built varnok-update (0.2.7), and a feed.
struct ProgramFixture {
    StateFixture s;
    TempDir feed;
    std::string pkg = s.pkg;
    std::string updater = s.pkg + "/varnok-update";

    ProgramFixture() {
        makePackage(pkg, "0.2.7", "current");
        std::filesystem::copy_file(binPath("varnok-update"), updater,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // Packs a 0.3.0 package (arrange may change its tree) and publishes it for linux-x86_64.
    void publish(const std::function<void(const std::string& root)>& arrange = [](const std::string&) {}) {
        const std::string src = s.tmp / "src";
        std::filesystem::remove_all(src);
        makePackage(src + "/VarnokQX3", "0.3.0", "new");
        arrange(src + "/VarnokQX3");
        const std::string archive = s.tmp / "VarnokQX3-linux-x86_64-0.3.0.tar.xz";
        auto t = runProgram({"tar", "-cJf", archive, "-C", src, "VarnokQX3"});
        ASSERT_TRUE(t.ok());
        auto p = runBin("varnok-publish", {"xplat", "--key", sourcePath("keys/dev-private.pem"), "--serial", "1",
                                           "--min-xplat", "0.1.0", "--package",
                                           "linux-x86_64=" + archive + ":0.3.0:2.17", "--out", feed.path()});
        ASSERT_TRUE(p.ok()) << p.err;
    }

    // Runs a swap command of a varnok-update against the feed.
    RunResult run(const std::string& program, const std::string& cmd, const Nginx& server,
                  std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{program,         cmd,        "--state", s.data, "--platform",
                                      "linux-x86_64", "--feed", server.baseUrl()};
        if (cmd != "xplat-recover") {
            argv.push_back("--pkgdir");
            argv.push_back(pkg);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        RunOptions o;
        o.captureStderr = true;
        o.env["SSL_CERT_FILE"] = server.caFile();
        return runProgram(argv, o);
    }
};

TEST(SwapProgram, ApplyThenRollback) {
    ProgramFixture f;
    f.publish();
    Nginx server(f.feed.path());
    writeFile(f.s.st.path("skip-version"), "0.3.0\n");

    auto r = f.run(f.updater, "xplat-apply", server, {"--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto lines = jsonLines(r.out);
    auto swapped = ofType(lines, "xplat-swapped");
    ASSERT_EQ(swapped.size(), 1u) << r.out;
    EXPECT_FALSE(ofType(lines, "progress").empty());
    const std::string kept = swapped[0]["kept"];
    EXPECT_EQ(swapped[0]["from"], "0.2.7");
    EXPECT_EQ(swapped[0]["to"], "0.3.0");
    EXPECT_EQ(swapped[0]["package"], f.pkg);
    EXPECT_EQ(std::filesystem::path(kept).parent_path().string(), f.s.st.storeDir());
    // The new package is in place, the previous one (with the real updater) is kept.
    EXPECT_NE(packageTag(f.pkg).find("new"), std::string::npos);
    EXPECT_NE(packageTag(kept).find("current"), std::string::npos);
    EXPECT_EQ(readFile(kept + "/varnok-update"), readFile(binPath("varnok-update")));
    EXPECT_FALSE(exists(f.s.st.path("skip-version")));
    EXPECT_FALSE(exists(f.s.st.path("swap.journal")));
    // Neither the download nor the unpack folder is left beside the package.
    EXPECT_EQ(entries(f.s.parent), std::vector<std::string>{"VarnokQX3"});

    // Back to the kept package; the version set aside is discarded.
    auto b = f.run(binPath("varnok-update"), "xplat-rollback", server);
    ASSERT_EQ(b.exitCode, 0) << b.err;
    auto back = ofType(jsonLines(b.out), "xplat-rolledback");
    ASSERT_EQ(back.size(), 1u) << b.out;
    EXPECT_EQ(back[0]["aside"], "");
    EXPECT_EQ(back[0]["package"], f.pkg);
    EXPECT_NE(packageTag(f.pkg).find("current"), std::string::npos);
    EXPECT_EQ(readFile(f.updater), readFile(binPath("varnok-update")));
    EXPECT_EQ(readFile(f.s.st.path("skip-version")), "0.3.0\n");
    EXPECT_FALSE(exists(f.s.st.path("last-swap.json")));
    EXPECT_EQ(entries(f.s.parent), std::vector<std::string>{"VarnokQX3"});
    EXPECT_TRUE(entries(f.s.st.storeDir()).empty());

    // Nothing is kept any more.
    auto again = f.run(binPath("varnok-update"), "xplat-rollback", server);
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_EQ(again.err, "varnok-update: other: Kein früheres Paket gespeichert.\n");
}

TEST(SwapProgram, ZenityLinesAroundTheSwap) {
    ProgramFixture f;
    f.publish();
    Nginx server(f.feed.path());
    auto r = f.run(f.updater, "xplat-apply", server, {"--zenity", "--lang", "de"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto installing = r.out.find("\n99\n");
    ASSERT_NE(installing, std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n100\n")) << r.out;
    EXPECT_EQ(r.out.find('{'), std::string::npos) << r.out;
    EXPECT_NE(packageTag(f.pkg).find("new"), std::string::npos);
}

TEST(SwapProgram, HostilePackagesAreRefusedAndNothingIsLeft) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> arrange;
        std::string errStart;
    } cases[] = {
        {"link leading outside", [](const std::string& root) { ::symlink("../../../etc", (root + "/share/x").c_str()); },
         "varnok-update: integrity: Paket enthält einen Verweis nach außen: "},
        {"wrong version",
         [](const std::string& root) {
             writeFile(root + "/varnok-update", "#!/bin/sh\necho 'varnok-update 0.3.1 compat=1.4.5'\n");
             ::chmod((root + "/varnok-update").c_str(), 0755);
         },
         "varnok-update: integrity: Paketversion stimmt nicht (erwartet 0.3.0)"},
    };
    for (const auto& c : cases) {
        ProgramFixture f;
        f.publish(c.arrange);
        Nginx server(f.feed.path());
        const FileID before = idOf(f.pkg);
        auto r = f.run(f.updater, "xplat-apply", server, {"--json"});
        EXPECT_EQ(r.exitCode, 4) << c.name << ": " << r.err;
        EXPECT_TRUE(r.err.starts_with(c.errStart)) << c.name << ": " << r.err;
        auto errors = ofType(jsonLines(r.out), "error");
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_EQ(errors[0]["kind"], "integrity") << c.name;
        EXPECT_EQ(idOf(f.pkg), before) << c.name;
        EXPECT_NE(packageTag(f.pkg).find("current"), std::string::npos) << c.name;
        EXPECT_EQ(entries(f.s.parent), std::vector<std::string>{"VarnokQX3"}) << c.name;
        EXPECT_FALSE(exists(f.s.st.path("swap.journal"))) << c.name;
    }
}

TEST(SwapProgram, ADownloadFolderOfAnotherUserIsNotUsed) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    ProgramFixture f;
    f.publish();
    Nginx server(f.feed.path());
    // Its owner could swap the archive between the check and the unpacking.
    const std::string dl = f.s.parent + "/.varnok-xplat-download";
    ASSERT_EQ(::mkdir(dl.c_str(), 0700), 0);
    writeFile(dl + "/theirs", "x");
    ASSERT_EQ(::chmod(dl.c_str(), 0777), 0);
    ASSERT_EQ(::chown(dl.c_str(), 65534, gid_t(-1)), 0);
    const FileID before = idOf(f.pkg);
    auto r = f.run(f.updater, "xplat-apply", server);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "varnok-update cleanup: left " + dl + ", it belongs to another user\n"
                     "varnok-update: other: " + dl + " gehört einem anderen Benutzer\n");
    EXPECT_EQ(idOf(f.pkg), before);
    EXPECT_NE(packageTag(f.pkg).find("current"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::lstat(dl.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(entries(dl), std::vector<std::string>{"theirs"});
    for (const auto& e : server.accessEntries()) EXPECT_EQ(e.request.find(".tar.xz"), std::string::npos) << e.request;
}

TEST(SwapProgram, ApplyOnlyFromThePackagesOwnUpdater) {
    ProgramFixture f;
    f.publish();
    Nginx server(f.feed.path());
    auto r = f.run(binPath("varnok-update"), "xplat-apply", server);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "varnok-update: other: xplat-apply muss vom varnok-update des Paketordners gestartet werden\n");
    // Refused before any download.
    EXPECT_EQ(entries(f.s.parent), std::vector<std::string>{"VarnokQX3"});
    for (const auto& e : server.accessEntries()) EXPECT_EQ(e.request.find(".tar.xz"), std::string::npos) << e.request;
}

TEST(SwapProgram, ConfirmByTheInstalledVersionRemovesTheKeptCopy) {
    // A swap from 0.2.6 to the built updater's 0.2.7, made by the swap itself.
    SwapFixture f;
    std::filesystem::remove_all(f.pkg);
    makePackage(f.pkg, "0.2.6", "current");
    const std::string archive = f.tmp / "VarnokQX3-linux-x86_64-0.2.7.tar.xz";
    f.buildArchive(archive, [](const std::string& src) {
        std::filesystem::copy_file(binPath("varnok-update"), src + "/VarnokQX3/varnok-update",
                                   std::filesystem::copy_options::overwrite_existing);
    });
    auto kept = ApplyLinux(f.ops, f.st, verified(archive), f.pkg, "0.2.6", "0.2.7");
    ASSERT_TRUE(kept) << kept.error().msg;
    ASSERT_TRUE(exists(*kept));
    const std::string stray = f.parent + "/VarnokQX3.rolledback-0.2.5-20240101-000000";
    makePackage(stray, "0.2.5");
    const std::string foreign = f.parent + "/.VarnokQX3.old-0.2.4-20240101-000000";
    makePackage(foreign, "0.2.4");
    writeFile(foreign + "/notes.txt", "mine");

    RunOptions o;
    o.captureStderr = true;
    auto r = runProgram({f.pkg + "/varnok-update", "xplat-confirm", "--state", f.data, "--pkgdir", f.pkg,
                         "--platform", "linux-x86_64"},
                        o);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], (nlohmann::json{{"type", "xplat-removed"}, {"path", *kept}}));
    EXPECT_EQ(lines[1], (nlohmann::json{{"type", "xplat-removed"}, {"path", stray}}));
    EXPECT_EQ(lines[2]["type"], "xplat-kept");
    EXPECT_EQ(lines[2]["path"], foreign);
    EXPECT_EQ(lines[2]["reason"],
              foreign + " enthält Einträge, die nicht zum Paket gehören (notes.txt); nichts gelöscht");
    EXPECT_EQ(lines[3], (nlohmann::json{{"type", "xplat-confirmed"}, {"version", "0.2.7"}, {"package", f.pkg}}));
    EXPECT_FALSE(exists(*kept));
    EXPECT_FALSE(exists(stray));
    EXPECT_TRUE(exists(foreign + "/notes.txt"));
    EXPECT_FALSE(exists(f.st.path("last-swap.json")));
    // Keys in ascending order, as every output object.
    EXPECT_TRUE(r.out.starts_with("{\"path\":")) << r.out;
}

// xplat-apply killed at each of its renames in turn, then repaired by xplat-recover, and applied
// once more where the old package is still in place: the new package ends up in place and
// nothing unpacked is left beside it. strace counts each system call on its own, so every
// call that renames is stopped at each of its invocations in a run of its own.
TEST(SwapProgram, ApplyKilledAtAnyRenameLeavesNoUnpackedPackage) {
    for (const std::string call : {"rename", "renameat", "renameat2"}) {
        bool finished = false;
        int killed = 0;
        for (int when = 1; !finished && when <= 40; ++when) {
            const std::string ctx = "killed at " + call + " " + std::to_string(when);
            ProgramFixture f;
            f.publish();
            Nginx server(f.feed.path());
            std::vector<std::string> argv{"/usr/bin/strace", "-o", "/dev/null",
                                          "-e", "inject=" + call + ":signal=KILL:when=" + std::to_string(when),
                                          f.updater, "xplat-apply", "--state", f.s.data, "--platform", "linux-x86_64",
                                          "--feed", server.baseUrl(), "--pkgdir", f.pkg};
            RunOptions o;
            o.captureStderr = true;
            o.env["SSL_CERT_FILE"] = server.caFile();
            // A leak check cannot run under ptrace; on a sanitizer build it would fail the traced run.
            if (const char* asan = std::getenv("ASAN_OPTIONS")) o.env["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
            const RunResult r = runProgram(argv, o);
            if (r.ok()) {
                finished = true;  // no rename left to stop at
            } else {
                // strace ends itself with the signal that ended the updater.
                ASSERT_EQ(r.signal, SIGKILL) << ctx << ": exit " << r.exitCode << " " << r.err;
                ++killed;
                auto rec = f.run(binPath("varnok-update"), "xplat-recover", server);
                EXPECT_EQ(rec.exitCode, 0) << ctx << ": " << rec.out << rec.err;
                EXPECT_FALSE(exists(f.s.st.path("swap.journal"))) << ctx;
                // Nothing with content is left for the next run to trip over.
                for (const auto& e : entries(f.s.parent)) {
                    if (e.starts_with(".VarnokQX3-new-")) {
                        EXPECT_EQ(entries(f.s.parent + "/" + e), std::vector<std::string>{}) << ctx << ": " << e;
                    }
                }
                if (packageTag(f.pkg).find("current") != std::string::npos) {
                    auto again = f.run(f.updater, "xplat-apply", server);
                    EXPECT_EQ(again.exitCode, 0) << ctx << ": " << again.out << again.err;
                }
            }
            EXPECT_NE(packageTag(f.pkg).find("new"), std::string::npos) << ctx << ": " << packageTag(f.pkg);
            EXPECT_FALSE(exists(f.s.st.path("swap.journal"))) << ctx;
            for (const auto& e : entries(f.s.parent)) {
                EXPECT_FALSE(e.starts_with(".VarnokQX3-new-")) << ctx << ": " << e << " left beside the package";
            }
        }
        EXPECT_TRUE(finished) << call << ": xplat-apply never ran to its end";
        EXPECT_GT(killed, 0) << call << ": never stopped there";
    }
}

TEST(SwapProgram, RecoverFinishesAnInterruptedSwapOrRefusesAndKeepsItsJournal) {
    SwapFixture f;
    ASSERT_EQ(stopRightAfterExchange(f), kStopped);
    auto j = f.journal();
    ASSERT_TRUE(j);

    // Another command first: an unclear state is reported and the command goes on.
    std::filesystem::copy(f.pkg, f.tmp / "copy", std::filesystem::copy_options::recursive |
                                                     std::filesystem::copy_options::copy_symlinks);
    ::rename(f.pkg.c_str(), (f.tmp / "moved").c_str());
    ::rename((f.tmp / "copy").c_str(), f.pkg.c_str());
    RunOptions o;
    o.captureStderr = true;
    const std::vector<std::string> recover{binPath("varnok-update"), "xplat-recover", "--state", f.data,
                                           "--platform", "linux-x86_64"};
    auto refused = runProgram(recover, o);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.err, "varnok-update: other: Unterbrochener Pakettausch, unklarer Zustand; nichts verändert, "
                           "Vermerk " + f.st.path("swap.journal") + " bleibt\n");
    EXPECT_TRUE(journalPending(f.st));
    auto bad = runProgram({binPath("varnok-update"), "xplat-confirm", "--state", f.data, "--pkgdir", f.pkg,
                           "--platform", "linux-x86_64"},
                          o);
    EXPECT_TRUE(bad.err.starts_with("varnok-update: other: Unterbrochener Pakettausch, unklarer Zustand")) << bad.err;
    EXPECT_NE(bad.err.find("xplat-confirm muss vom varnok-update des Paketordners gestartet werden"), std::string::npos)
        << bad.err;

    // Put the folder back as the journal has it: recovery finishes the swap.
    std::filesystem::remove_all(f.pkg);
    ::rename((f.tmp / "moved").c_str(), f.pkg.c_str());
    auto done = runProgram(recover, o);
    ASSERT_EQ(done.exitCode, 0) << done.err;
    EXPECT_EQ(done.out, f.pkg + "\n");
    EXPECT_FALSE(journalPending(f.st));
    EXPECT_EQ(SwapFixture::tag(f.pkg), "new");
    auto rec = readRecord(f.st);
    ASSERT_TRUE(rec);
    EXPECT_EQ(SwapFixture::tag(rec->Old), "current");

    // Nothing left to recover: nothing printed.
    auto quiet = runProgram(recover, o);
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.out, "");
}


// Every entry below root with its identity, mode and owner, and the digest of every file: to show that nothing
// at all changed.
std::map<std::string, std::string> contentOf(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& [path, id] : snapshot(root)) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            out[path] = "gone";
            continue;
        }
        std::string what = std::to_string(id.Dev) + ":" + std::to_string(id.Ino) + ":" + std::to_string(st.st_mode) + ":" +
                           std::to_string(st.st_uid);
        if (S_ISREG(st.st_mode)) what += ":" + sha256Hex(readFile(path));
        out[path] = what;
    }
    return out;
}

// A first swap command is under way (it holds the channel lock, and its swap is half done, so its
// journal is open): every second swap command stops at once with kind busy, in each output mode,
// and touches nothing, not even the half-done swap it would otherwise repair.
TEST(SwapProgram, ASecondSwapCommandIsTurnedAwayAndChangesNothing) {
    SwapFixture f;
    ASSERT_EQ(stopRightAfterExchange(f), kStopped);
    ASSERT_TRUE(journalPending(f.st));
    const std::string lock = f.st.path("swap.lock");
    const std::string msg = "Ein anderer VarnokQX3-Updater arbeitet bereits am Paket (" + lock + " ist gesperrt); nichts verändert";
    const std::string user(textFor("err_busy", "de"));
    const struct {
        const char* mode;
        std::vector<std::string> flags;
        std::string out;
    } modes[] = {
        {"json", {"--json"}, nlohmann::json{{"type", "error"}, {"kind", "busy"}, {"msg", msg}, {"user", user}}.dump() + "\n"},
        {"zenity", {"--zenity"}, "# " + user + "\n"},
        {"plain", {}, ""},
    };
    {
        HeldLock held(lock);
        const auto before = contentOf(f.tmp.path());
        for (const std::string cmd : {"xplat-apply", "xplat-rollback", "xplat-confirm", "xplat-recover"}) {
            for (const auto& m : modes) {
                SCOPED_TRACE(cmd + " " + m.mode);
                std::vector<std::string> argv{binPath("varnok-update"), cmd, "--state", f.data, "--platform",
                                              "linux-x86_64", "--lang", "de"};
                if (cmd != "xplat-recover") argv.insert(argv.end(), {"--pkgdir", f.pkg});
                argv.insert(argv.end(), m.flags.begin(), m.flags.end());
                RunOptions o;
                o.captureStderr = true;
                const RunResult r = runProgram(argv, o);
                EXPECT_EQ(r.exitCode, 9);
                EXPECT_EQ(r.err, "varnok-update: busy: " + msg + "\n");
                EXPECT_EQ(r.out, m.out);
                EXPECT_EQ(contentOf(f.tmp.path()), before);
            }
        }
    }
    // Once the first one has ended, the swap it left half done is finished.
    RunOptions o;
    o.captureStderr = true;
    const RunResult done = runProgram({binPath("varnok-update"), "xplat-recover", "--state", f.data, "--platform",
                                       "linux-x86_64"},
                                      o);
    ASSERT_EQ(done.exitCode, 0) << done.err;
    EXPECT_EQ(done.out, f.pkg + "\n");
    EXPECT_FALSE(journalPending(f.st));
    EXPECT_EQ(SwapFixture::tag(f.pkg), "new");
}

// xplat-check and xplat-fetch run the same repair first; while a swap command holds the lock they
// leave its folders alone, say so, and still answer.
TEST(SwapProgram, ACheckDuringASwapLeavesTheSwapAlone) {
    SwapFixture f;
    ASSERT_EQ(stopRightAfterExchange(f), kStopped);
    TempDir feed;  // no package directory on the server
    Nginx server(feed.path());
    const std::string lock = f.st.path("swap.lock");
    HeldLock held(lock);
    const auto before = contentOf(f.tmp.path());
    RunOptions o;
    o.captureStderr = true;
    o.env["SSL_CERT_FILE"] = server.caFile();
    const RunResult r = runProgram({binPath("varnok-update"), "xplat-check", "--state", f.data, "--platform",
                                    "linux-x86_64", "--feed", server.baseUrl()},
                                   o);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "varnok-update: other: Ein anderer VarnokQX3-Updater arbeitet bereits am Paket (" + lock +
                         " ist gesperrt); nichts verändert\n");
    auto lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["type"], "xplat");
    EXPECT_EQ(lines[0]["available"], false);
    EXPECT_EQ(contentOf(f.tmp.path()), before);
}

// The clean-up after an apply removes only the empty folders it may have made itself: an empty
// download folder or unpack folder of another user stays, and the apply says so.
TEST(SwapProgram, ApplyCleanUpLeavesEmptyFoldersOfAnotherUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    ProgramFixture f;
    f.publish();
    Nginx server(f.feed.path());
    const std::string dl = f.s.parent + "/.varnok-xplat-download";
    const std::string unpack = f.s.parent + "/.VarnokQX3-new-0.3.0-0123456789ab";
    for (const std::string& d : {dl, unpack}) {
        ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
        ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
    }
    const auto theirs = [](const std::string& d) {
        struct stat st;
        return ::lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 65534;
    };

    // The download folder is not used, and not removed either.
    auto r = f.run(f.updater, "xplat-apply", server);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "varnok-update cleanup: left " + dl + ", it belongs to another user\n"
                     "varnok-update: other: " + dl + " gehört einem anderen Benutzer\n");
    EXPECT_TRUE(theirs(dl));
    EXPECT_TRUE(theirs(unpack));
    EXPECT_NE(packageTag(f.pkg).find("current"), std::string::npos);

    // Without it in the way the apply goes through; their unpack folder stays beside the package.
    std::filesystem::remove(dl);
    r = f.run(f.updater, "xplat-apply", server);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "varnok-update cleanup: left " + unpack + ", it belongs to another user\n");
    EXPECT_TRUE(theirs(unpack));
    EXPECT_NE(packageTag(f.pkg).find("new"), std::string::npos);
    EXPECT_FALSE(exists(dl));
}

}  // namespace
}  // namespace varnok
