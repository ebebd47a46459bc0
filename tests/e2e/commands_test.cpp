// The four client commands as a player's launcher runs them: the real varnok-update against a
// real nginx, with real client folders and, where a game must be running, a real process whose
// command line names the game.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "e2e_fixture.h"
#include "engine/engine.h"
#include "texts/texts.h"

extern char** environ;

namespace varnok {
namespace {

using nlohmann::json;
using testing::baseFiles;
using testing::expectedState;
using testing::fileState;
using testing::Files;
using testing::Outcome;
using testing::PublishedFeed;
using testing::readFile;
using testing::runUpdater;
using testing::TempDir;
using testing::with;
using testing::writeFile;

std::string text(std::string_view key) { return std::string(textFor(key, "en")); }

class ClientCommands : public ::testing::Test {
protected:
    Outcome run(const std::string& word, std::vector<std::string> more = {}, const std::string& root = "") {
        std::vector<std::string> args{word, "--root", root.empty() ? client.path() : root, "--feed", feed.url()};
        args.insert(args.end(), more.begin(), more.end());
        return runUpdater(args, feed.caFile(), game);
    }
    void installed(int64_t serial, const Files& files) {
        feed.publish(serial, files);
        Outcome o = run("update");
        ASSERT_EQ(o.status, 0) << o.err;
    }
    void gameRuns() {
        if (!testing::canIsolate()) GTEST_SKIP() << "no PID namespaces here; a stand-in game would disturb other tests";
        game = testing::makeGameStandIn(gameDir);
    }

    PublishedFeed feed;
    TempDir client, gameDir;
    std::string game;
};

const Files v1 = with(baseFiles("v1"), {{"README.txt", "notes v1"}, {"config/locale.cfg", "de\n"}});
const Files v2 = with(baseFiles("v2"), {{"README.txt", "notes v2"}, {"config/locale.cfg", "de\n"},
                                        {"bgm/theme.mp3", std::string(400000, 't')}});

TEST_F(ClientCommands, UpdateJsonPrintsTheProgressProtocolInOrder) {
    installed(1, v1);
    feed.publish(2, v2);
    Outcome o = run("update", {"--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto lines = o.lines();
    ASSERT_GE(lines.size(), 4u) << o.out;
    // Every line is one object with a type; progress lines carry exactly these keys.
    size_t i = 0;
    EXPECT_EQ(lines[i], json::parse(R"({"type":"progress","stage":"manifest","msg":"","done":0,"total":0,"pct":0,)"
                                    R"("label":")" + text("stage_manifest") + R"("})"));
    ++i;
    const int64_t n = static_cast<int64_t>(v2.size());
    for (int64_t k = 1; k <= n; ++k, ++i) {
        ASSERT_LT(i, lines.size());
        EXPECT_EQ(lines[i]["stage"], "check");
        EXPECT_EQ(lines[i]["done"], k);
        EXPECT_EQ(lines[i]["total"], n);
        EXPECT_EQ(lines[i]["pct"], static_cast<int>(2 + 8 * static_cast<double>(k) / static_cast<double>(n)));
    }
    while (i < lines.size() && lines[i]["stage"] == "download") {
        EXPECT_EQ(lines[i]["label"], text("stage_download") + " " + lines[i]["msg"].get<std::string>());
        ++i;
    }
    // Changed: the exe, three packs, the notes and the new music; the runtime and the seed stay.
    const std::vector<std::string> installs = {"README.txt",      "VarnokQX3.exe",  "bgm/theme.mp3",
                                               "pack/locale.pck", "pack/root.pck", "pack/uiscript.pck"};
    for (size_t k = 0; k < installs.size(); ++k, ++i) {
        ASSERT_LT(i, lines.size());
        EXPECT_EQ(lines[i]["stage"], "install");
        EXPECT_EQ(lines[i]["msg"], installs[k]);
        EXPECT_EQ(lines[i]["done"], static_cast<int64_t>(k + 1));
        EXPECT_EQ(lines[i]["label"], text("stage_install") + " " + installs[k]);
        EXPECT_EQ(lines[i]["pct"], static_cast<int>(90 + 7 * static_cast<double>(k + 1) / static_cast<double>(installs.size())));
    }
    ASSERT_EQ(lines.size(), i + 2) << o.out;
    EXPECT_EQ(lines[i], json::parse(R"({"type":"progress","stage":"done","msg":"","done":1,"total":1,"pct":97,)"
                                    R"("label":")" + text("stage_ready") + R"("})"));
    EXPECT_EQ(lines[i + 1], json::parse(R"({"type":"done","serial":2})"));
    // The raw text keeps keys in ascending order.
    EXPECT_NE(o.out.find(R"({"serial":2,"type":"done"})"), std::string::npos);

    // Nothing left to do: manifest, checks, current, done object.
    Outcome again = run("update", {"--json"});
    ASSERT_EQ(again.status, 0) << again.err;
    const auto l2 = again.lines();
    ASSERT_EQ(l2.size(), 1 + v2.size() + 2);
    EXPECT_EQ(l2[l2.size() - 2]["stage"], "current");
    EXPECT_EQ(l2[l2.size() - 2]["pct"], 97);
    EXPECT_EQ(l2.back(), json::parse(R"({"type":"done","serial":2})"));
}

// A FIFO planted at a client path: every command that reads client files says so and ends, where
// an open for reading would wait for a writer for ever.
TEST_F(ClientCommands, AFifoAtAClientPathIsAnErrorNotAWait) {
    installed(1, v1);
    feed.publish(2, v2);
    const std::string planted = client / "pack/root.pck";
    ASSERT_EQ(::unlink(planted.c_str()), 0);
    ASSERT_EQ(::mkfifo(planted.c_str(), 0644), 0);
    for (const std::string word : {"verify", "update", "prepare"}) {
        std::vector<std::string> argv{testing::binPath("varnok-update"), word, "--root", client.path(), "--feed",
                                      feed.url(), "--json"};
        if (testing::canIsolate()) argv = testing::isolated(argv);
        // Bounded, so that a command that waits shows as killed instead of hanging the suite.
        const Outcome o = testing::runChild(argv, {{"SSL_CERT_FILE", feed.caFile()}}, {}, std::chrono::seconds(20));
        EXPECT_NE(o.status, 128 + SIGKILL) << word << " waited on the FIFO";
        EXPECT_NE(o.status, 0) << word << ": " << o.out;
        EXPECT_EQ(o.last()["type"], "error") << word << ": " << o.out << o.err;
        struct stat st;
        ASSERT_EQ(::lstat(planted.c_str(), &st), 0) << word;
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << word << ": the FIFO is the player's, not replaced";
    }
}

TEST_F(ClientCommands, StatusVerifyAndPrepareResultsInEveryMode) {
    Outcome fresh = run("status", {"--json"});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(fresh.out, "{\"installed\":false,\"type\":\"status\"}\n");

    feed.publish(1, v1);
    Outcome prep = run("prepare");
    ASSERT_EQ(prep.status, 0) << prep.err;
    EXPECT_EQ(prep.out, "map[root:" + client.path() + " serial:1 type:ready]\n");
    EXPECT_EQ(fileState(client.path()), expectedState(v1, {}));

    Outcome st = run("status");
    ASSERT_EQ(st.status, 0) << st.err;
    EXPECT_EQ(st.out, "map[files:" + std::to_string(v1.size()) + " installed:true serial:1 type:status]\n");

    Outcome ver = run("verify", {"--zenity"});
    ASSERT_EQ(ver.status, 0) << ver.err;
    EXPECT_EQ(ver.out.substr(ver.out.rfind("# ")), "# " + text("stage_ready") + "\n100\n");

    // A changed client file: verify refuses with integrity and changes nothing.
    writeFile(client / "pack/root.pck", "tampered");
    const auto before = testing::snapshot(client.path());
    Outcome bad = run("verify", {"--json"});
    EXPECT_EQ(bad.status, 4);
    EXPECT_EQ(bad.last(), json::parse(R"({"type":"error","kind":"integrity",)"
                                      R"("msg":"Clientdatei fehlt oder wurde verändert: pack/root.pck","user":)" +
                                      json(text("err_integrity")).dump() + "}"));
    EXPECT_EQ(testing::snapshot(client.path()), before);
    // prepare repairs it.
    Outcome fix = run("prepare", {"--json"});
    ASSERT_EQ(fix.status, 0) << fix.err;
    EXPECT_EQ(readFile(client / "pack/root.pck"), v1.at("pack/root.pck"));
}

TEST_F(ClientCommands, ForeignModuleFailsPrepareWithItsName) {
    feed.publish(1, v1);
    writeFile(client / "foo.asi", "plug-in");
    Outcome o = run("prepare", {"--json"});
    EXPECT_EQ(o.status, 7);
    std::string user = text("err_modules");
    user.replace(user.find("%s"), 2, "foo.asi");
    EXPECT_EQ(o.last(), json::parse(R"({"type":"error","kind":"modules","msg":"foo.asi","user":)" + json(user).dump() + "}"));
    EXPECT_EQ(readFile(client / "foo.asi"), "plug-in");  // never removed
    // The update itself went through before the check.
    EXPECT_EQ(fileState(client.path()), expectedState(v1, {{"foo.asi", "plug-in"}}));
}

TEST_F(ClientCommands, LanguageIsSeededOnlyForANewInstall) {
    feed.publish(1, v1);
    struct Case {
        const char* name;
        std::string lang;
        std::optional<std::string> existing;
        std::string want;
    };
    const Case cases[] = {
        {"catalogue language", "pl", std::nullopt, "pl\n"},
        {"unknown code", "zz", std::nullopt, "en\n"},
        {"case matters", "PL", std::nullopt, "en\n"},
        {"existing file stays", "pl", std::string("it\n"), "it\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        const std::string root = fresh / "new/client";  // created by prepare
        if (c.existing) writeFile(root + "/config/locale.cfg", *c.existing);
        Outcome o = run("prepare", {"--lang", c.lang, "--json"}, root);
        ASSERT_EQ(o.status, 0) << o.err;
        // The release's own seed copy ("de") never replaces it.
        EXPECT_EQ(readFile(root + "/config/locale.cfg"), c.want);
        EXPECT_EQ(o.last()["root"], root);
    }
}

// A failing random source is an error value like any other: prepare reports it in its output
// mode with the status of its kind, and leaves no file behind (the language file of a new install
// is the first it writes, before anything is fetched).
TEST_F(ClientCommands, FailingRandomSourceIsReportedInTheOutputMode) {
    const std::string root = client / "new";
    std::vector<std::string> argv{
        testing::binPath("varnok-update"), "prepare", "--root", root, "--json", "--lang", "pl", "--feed", feed.url()};
    const char* asan = std::getenv("ASAN_OPTIONS");
    const Outcome o = testing::runChild(
        testing::canIsolate() ? testing::isolated(argv) : argv,
        {{"SSL_CERT_FILE", feed.caFile()},
         {"LD_PRELOAD", VARNOK_NO_RANDOM_LIB},
         // A sanitizer runtime would otherwise insist on being the first library loaded.
         {"ASAN_OPTIONS", (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"}});
    EXPECT_EQ(o.status, 2) << o.err;
    ASSERT_EQ(o.lines().size(), 1u) << o.out;
    const json record = o.last();
    EXPECT_EQ(record["type"], "error");
    EXPECT_EQ(record["kind"], "other");
    EXPECT_TRUE(record["msg"].get<std::string>().starts_with("internal error: random source: ")) << record["msg"];
    EXPECT_EQ(record["user"], std::string(textFor("err_other", "pl")));
    EXPECT_EQ(o.err, "varnok-update: other: " + record["msg"].get<std::string>() + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(root + "/config"));
}

TEST_F(ClientCommands, SecondUpdaterOnTheSameFolderFailsAtOnceWithBusy) {
    installed(1, v1);
    // A feed that accepts connections and never answers keeps the first updater waiting while it
    // holds the lock.
    const int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lst, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lst, 8), 0);
    socklen_t len = sizeof a;
    getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string silent = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";

    std::vector<std::string> argv{testing::binPath("varnok-update"), "update", "--root", client.path(), "--feed",
                                  silent, "--json"};
    // The first updater runs on a thread of its own until the checks below are done.
    std::promise<std::string> firstLine;
    std::promise<void> checked;
    std::thread first([&] {
        bool told = false;
        testing::runChild(testing::canIsolate() ? testing::isolated(argv) : argv, {{"SSL_CERT_FILE", feed.caFile()}},
                          [&](std::string_view line) {
                              told = true;
                              firstLine.set_value(std::string(line));
                              checked.get_future().wait();
                              return false;
                          });
        if (!told) firstLine.set_value("");
    });
    struct Finish {
        std::promise<void>& checked;
        std::thread& first;
        ~Finish() {
            try {
                checked.set_value();
            } catch (const std::future_error&) {
            }
            if (first.joinable()) first.join();
        }
    } finish{checked, first};
    const std::string line = firstLine.get_future().get();
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(json::parse(line)["stage"], "manifest");  // lock held, waiting for the manifest

    const auto before = testing::snapshot(client.path());
    const auto stateBefore = testing::stateEntries(client.path());
    Outcome second = run("update", {"--json"});
    EXPECT_EQ(second.status, 9);
    const json busy = {{"type", "error"},
                       {"kind", "busy"},
                       {"msg", "Ein anderer VarnokQX3-Updater ist bereits geöffnet."},
                       {"user", text("err_busy")}};
    EXPECT_EQ(second.out, busy.dump() + "\n");
    EXPECT_EQ(second.err, "varnok-update: busy: Ein anderer VarnokQX3-Updater ist bereits geöffnet.\n");
    EXPECT_EQ(testing::snapshot(client.path()), before);
    EXPECT_EQ(testing::stateEntries(client.path()), stateBefore);
    // A read-only command is locked out the same way.
    EXPECT_EQ(run("status").status, 9);

    checked.set_value();  // the first updater is killed
    first.join();
    close(lst);
    // The lock died with the process.
    EXPECT_EQ(run("status").status, 0);
}

TEST_F(ClientCommands, RunningGameBlocksEveryChange) {
    installed(1, v1);
    feed.publish(2, v2);
    gameRuns();
    if (IsSkipped()) return;
    const auto before = testing::snapshot(client.path());
    const auto stateBefore = testing::stateEntries(client.path());

    Outcome up = run("update", {"--json"});
    EXPECT_EQ(up.status, 10);
    EXPECT_EQ(up.last()["kind"], "close_clients");
    EXPECT_EQ(up.last()["msg"], "close clients before updating");

    // prepare cannot serve a second window on a client that is not the offered release.
    Outcome prep = run("prepare", {"--zenity"});
    EXPECT_EQ(prep.status, 10);
    EXPECT_EQ(prep.out, "# " + text("err_close_clients") + "\n");
    EXPECT_NE(prep.err.find("varnok-update: close_clients: pending update or changed file "), std::string::npos)
        << prep.err;

    // Offline commands only look.
    Outcome st = run("status", {"--json"});
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_EQ(st.last()["serial"], 1);
    Outcome ver = run("verify", {"--json"});
    EXPECT_EQ(ver.status, 0) << ver.err;
    EXPECT_EQ(ver.last(), json::parse(R"({"type":"ready","serial":1})"));

    EXPECT_EQ(testing::snapshot(client.path()), before);
    EXPECT_EQ(testing::stateEntries(client.path()), stateBefore);

    // A folder never updated is not even created, and has no lock to attach to.
    TempDir other;
    const std::string missing = other / "client";
    // The player reads the close-clients text, not a missing-folder error.
    for (const std::string word : {"update", "prepare"}) {
        Outcome none = run(word, {"--json"}, missing);
        EXPECT_EQ(none.status, 10) << word << ": " << none.err;
        EXPECT_EQ(none.last()["kind"], "close_clients") << word;
        EXPECT_FALSE(testing::exists(missing)) << word;
    }
    Outcome noLock = run("status", {"--json"}, other.path());
    EXPECT_EQ(noLock.status, 10);
    EXPECT_EQ(noLock.last()["msg"], "missing existing updater lock");
    EXPECT_FALSE(testing::exists(other / ".varnok-patcher"));
}

// What a process file under /proc holds, "" when the process is gone.
std::string procFile(const std::string& pid, const char* leaf) {
    std::ifstream in("/proc/" + pid + "/" + leaf, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Pids of the processes whose command line starts with these arguments.
std::vector<std::string> pidsOf(const std::vector<std::string>& head) {
    std::string prefix;
    for (const auto& a : head) prefix += a + '\0';
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (procFile(pid, "cmdline").starts_with(prefix)) out.push_back(pid);
    }
    return out;
}

bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(ClientCommands, GameStartingDuringTheInstallStopsTheUpdateAndTheOldReleaseComesBack) {
    if (!testing::canIsolate()) GTEST_SKIP() << "no PID namespaces here; a stand-in game would disturb other tests";
    installed(1, v1);
    const auto before = fileState(client.path());
    // Many files with long names: the install's progress lines outgrow the pipe, so the updater
    // waits in a write, between two files, while the test holds its output.
    Files next = v2;
    for (int i = 0; i < 600; ++i) next["bgm/" + std::string(160, 'm') + std::to_string(i) + ".mp3"] = std::to_string(i);
    feed.publish(2, next);
    const std::string exe = testing::makeGameStandIn(gameDir);

    const std::string bin = testing::binPath("varnok-update");
    const std::vector<std::string> argv{bin, "update", "--root", client.path(), "--feed", feed.url(), "--json"};
    pid_t nsenter = -1;
    std::string updater;
    bool gameSeen = false, held = false;
    Outcome o = testing::runChild(testing::isolated(argv), {{"SSL_CERT_FILE", feed.caFile()}},
                                  [&](std::string_view line) {
        if (nsenter > 0 || line.find(R"("stage":"install")") == std::string_view::npos) return true;
        auto pids = pidsOf({bin, "update", "--root", client.path()});
        if (pids.size() != 1) return false;
        updater = pids[0];
        // The game starts inside the updater's PID namespace, so only this updater sees it.
        std::vector<std::string> args{"nsenter", "--target", updater, "--pid", "--mount", "--", exe, "600"};
        std::vector<char*> cargs;
        for (auto& a : args) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        if (posix_spawnp(&nsenter, "nsenter", nullptr, nullptr, cargs.data(), environ) != 0) return false;
        gameSeen = eventually([&] { return !pidsOf({exe, "600"}).empty(); });
        // Blocked on the full pipe; then older than any "no" it may still lean on.
        held = eventually([&] {
            return procFile(updater, "syscall").starts_with(std::to_string(SYS_write) + " ");
        });
        std::this_thread::sleep_for(2 * probeReuseWindow);
        return true;
    });
    // The game dies with the namespace when the updater ends.
    if (nsenter > 0) waitpid(nsenter, nullptr, 0);
    ASSERT_FALSE(updater.empty()) << o.out << o.err;
    ASSERT_TRUE(gameSeen);
    ASSERT_TRUE(held);

    // Stopped in the middle: some files were installed, not all; the backups stay while the
    // game runs (the rollback moves no file under a running client).
    int64_t installs = 0, changes = 0;
    for (const auto& l : o.lines()) {
        if (l.value("stage", "") != "install") continue;
        ++installs;
        changes = l.value("total", int64_t{0});
    }
    EXPECT_GT(installs, 0);
    EXPECT_LT(installs, changes);
    EXPECT_EQ(o.status, 6) << o.last().dump();
    EXPECT_EQ(o.last()["kind"], "game_running");
    const std::string msg = o.last().value("msg", "");
    EXPECT_TRUE(msg.starts_with("Update abgebrochen. Sicherungen bleiben in " + client.path() + "/.varnok-patcher/txn-"))
        << msg;
    EXPECT_NE(msg.find("(Bitte VarnokQX3 vollständig schließen."), std::string::npos) << msg;

    // The game has ended: the next command rolls back to exactly the old release.
    Outcome v = run("verify", {"--json"});
    ASSERT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.last()["serial"], 1);
    EXPECT_EQ(fileState(client.path()), before);
    EXPECT_FALSE(testing::hasTxnFolder(client.path()));
}

TEST_F(ClientCommands, PrepareBesideARunningGameOnAnUpToDateClient) {
    installed(2, v2);
    gameRuns();
    if (IsSkipped()) return;
    const auto before = testing::snapshot(client.path());
    Outcome o = run("prepare", {"--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const json ready = {{"type", "ready"}, {"serial", 2}, {"root", client.path()}, {"readOnly", true}};
    EXPECT_EQ(o.out, ready.dump() + "\n");
    EXPECT_EQ(testing::snapshot(client.path()), before);
}

TEST_F(ClientCommands, FreeSpaceOfExactlyTheChangesPlusReserveIsEnough) {
    if (!testing::canIsolate()) GTEST_SKIP() << "needs a mount namespace for a small file system";
    // The client folder is a 40 MiB tmpfs, mounted for the updater alone: it has exactly
    // 41943040 bytes free when the check runs (folders and empty files take no space there).
    const int64_t reserve = 33554432, free = 41943040;
    int64_t serial = 0;
    const auto runOnTmpfs = [&](int64_t total) {
        Files files = baseFiles("x");
        int64_t have = 0;
        for (const auto& [k, v] : files) have += static_cast<int64_t>(v.size());
        files["bgm/fill.mp3"] = std::string(static_cast<size_t>(total - have), 'f');
        feed.publish(++serial, files);
        TempDir mnt;
        const std::vector<std::string> argv{
            "unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "/bin/sh", "-c",
            "mount -t tmpfs -o size=40m varnok-test \"$0\" && exec \"$@\"", mnt.path(), testing::binPath("varnok-update"),
            "update", "--root", mnt.path(), "--feed", feed.url(), "--json"};
        return testing::runChild(argv, {{"SSL_CERT_FILE", feed.caFile()}});
    };
    Outcome tooMuch = runOnTmpfs(free - reserve + 1);
    EXPECT_EQ(tooMuch.status, 8) << tooMuch.out << tooMuch.err;
    EXPECT_EQ(tooMuch.last()["kind"], "disk");
    EXPECT_EQ(tooMuch.last()["msg"], "Nicht genug freier Speicherplatz für das Update.");
    EXPECT_EQ(tooMuch.out.find("\"stage\":\"download\""), std::string::npos);  // refused before any download

    Outcome enough = runOnTmpfs(free - reserve);
    EXPECT_EQ(enough.status, 0) << enough.out << enough.err;
    EXPECT_EQ(enough.last()["type"], "done");
}

}  // namespace
}  // namespace varnok
