// Crash safety of the real updater: `update` is killed with SIGKILL after every progress line and
// at random moments of the install stage, then run again. After every kill the client is exactly
// the old or exactly the new release, files outside the release are never touched, and a
// finished run leaves no transaction folder.
#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <set>

#include "e2e_fixture.h"
#include "support/bytes.h"

namespace varnok {
namespace {

using nlohmann::json;
using testing::expectedState;
using testing::fileState;
using testing::Files;
using testing::Outcome;
using testing::TempDir;

std::string sized(const std::string& tag, size_t n) {
    std::string s = tag + ":";
    while (s.size() < n) s += tag;
    s.resize(n);
    return s;
}

// Release 1 and release 2 of a small client (14 and 15 files; each kill point costs a few runs):
// release 2 changes files (one of them patched from its older version), adds some, and no longer
// lists one, which then stays on disk untouched.
Files releaseOne() {
    Files f = testing::baseFiles("one");
    f["pack/root.pck"] = sized("root-one", 300000);  // several download chunks
    f["README.txt"] = "notes one";
    f["config/tormel.cfg"] = "publisher defaults";
    f["pack/map01.pck"] = sized("map1-one", 20000);
    f["pack/map02.pck"] = sized("map2-one", 30000);
    f["bgm/track01.mp3"] = sized("track1-one", 50000);
    f["pack/world.pck"] = testing::patternBytes(1536 * 1024, 11);  // large enough for a chunk index
    return f;
}

// Release two's world pack: release one's with two blocks rewritten, so the update patches it.
std::string worldTwo() {
    std::string s = testing::patternBytes(1536 * 1024, 11);
    s.replace(200000, 4096, testing::patternBytes(4096, 12));
    s.replace(1200000, 4096, testing::patternBytes(4096, 13));
    return s;
}

Files releaseTwo() {
    Files f = releaseOne();
    f["VarnokQX3.exe"] = sized("exe-two", 150000);
    f["pack/root.pck"] = sized("root-two", 280000);
    f["README.txt"] = "notes two";
    f["config/tormel.cfg"] = "new publisher defaults";  // a seed: the player's copy stays
    f["pack/map01.pck"] = sized("map1-two", 25000);
    f["bgm/track01.mp3"] = sized("track1-two", 50000);  // same size, other bytes
    f.erase("pack/map02.pck");
    f["pack/map03.pck"] = sized("map3", 4000);
    f["config/mouse.cfg"] = "mouse";
    f["pack/world.pck"] = worldTwo();
    return f;
}

// What the player has besides the release: never touched by any run.
const std::map<std::string, std::string> foreign = {
    {"notes.txt", "my notes"},
    {"pack/mine.txt", "inside a client folder"},
    {"bgm/extra.mp3", "a track the release does not list"},
    {"screenshots/shot.png", "png"},
    {"config/other.cfg", "other"},
};
const std::string playerSettings = "the player's own settings";

class CrashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared = new Shared();
        Shared& s = *shared;
        s.feed.publish(1, releaseOne());
        Outcome o = runUpdate(s.templateDir.path(), {"update"});
        ASSERT_EQ(o.status, 0) << o.err;
        for (const auto& [k, v] : foreign) testing::writeFile(s.templateDir / k, v);
        testing::writeFile(s.templateDir / "config/tormel.cfg", playerSettings);
        s.feed.publish(2, releaseTwo());

        Files one = releaseOne(), two = releaseTwo();
        one["config/tormel.cfg"] = two["config/tormel.cfg"] = playerSettings;
        s.oldState = expectedState(one, foreign);
        // The pack release 2 no longer lists stays as it was.
        s.newState = expectedState(two, foreign);
        s.newState["pack/map02.pck"] = one["pack/map02.pck"];
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    static Outcome runUpdate(const std::string& root, std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--root", root, "--feed", shared->feed.url()});
        return testing::runUpdater(args, shared->feed.caFile());
    }

    // An update run that onLine or killAfter may kill on the way (see runChild).
    static Outcome killedUpdate(const std::string& root, std::function<bool(std::string_view)> onLine,
                                std::optional<std::chrono::microseconds> killAfter = std::nullopt) {
        std::vector<std::string> argv{testing::binPath("varnok-update"), "update", "--root", root,
                                      "--feed",                          shared->feed.url(), "--json"};
        return testing::runChild(testing::canIsolate() ? testing::isolated(argv) : argv,
                                 {{"SSL_CERT_FILE", shared->feed.caFile()}}, std::move(onLine), killAfter);
    }

    // A fresh copy of the client at release 1 with the player's files.
    static std::string freshClient(const TempDir& dir) {
        const std::string root = dir / "client";
        RunResult r = runProgram({"cp", "-a", shared->templateDir.path(), root});
        if (!r.ok()) throw std::runtime_error("cp failed");
        return root;
    }

    static std::map<std::string, std::string> foreignStamps(const std::string& root) {
        std::map<std::string, std::string> s;
        for (const auto& [k, v] : foreign) s[k] = testing::fileStamp(root + "/" + k);
        return s;
    }

    // After a kill: a verification settles whatever was left and finds exactly one release.
    static void expectOldOrNew(const std::string& root, const std::string& when, int64_t* found = nullptr) {
        SCOPED_TRACE(when);
        Outcome v = runUpdate(root, {"verify", "--json"});
        ASSERT_EQ(v.status, 0) << v.out << v.err;
        const int64_t serial = v.last()["serial"].get<int64_t>();
        if (found) *found = serial;
        ASSERT_TRUE(serial == 1 || serial == 2) << v.out;
        EXPECT_EQ(fileState(root), serial == 1 ? shared->oldState : shared->newState) << "serial " << serial;
        EXPECT_FALSE(testing::hasTxnFolder(root));
    }

    // The next full run finishes at release 2 and leaves nothing behind.
    static void expectFinished(const std::string& root) {
        Outcome u = runUpdate(root, {"update", "--json"});
        ASSERT_EQ(u.status, 0) << u.out << u.err;
        EXPECT_EQ(u.last()["type"], "done");
        EXPECT_EQ(u.last()["serial"], 2);  // with what a patch saved, when one was needed
        EXPECT_EQ(fileState(root), shared->newState);
        EXPECT_FALSE(testing::hasTxnFolder(root));
        EXPECT_EQ(runUpdate(root, {"verify"}).status, 0);
    }

    struct Shared {
        testing::PublishedFeed feed;
        TempDir templateDir;
        std::map<std::string, std::string> oldState, newState;
    };
    static Shared* shared;
};

CrashTest::Shared* CrashTest::shared = nullptr;

TEST_F(CrashTest, KilledAfterEveryProgressLine) {
    // How many lines an uninterrupted run prints.
    size_t total = 0;
    {
        TempDir dir;
        const std::string root = freshClient(dir);
        Outcome o = runUpdate(root, {"update", "--json"});
        ASSERT_EQ(o.status, 0) << o.err;
        total = o.lines().size();
        ASSERT_GT(total, 20u);
        EXPECT_GT(o.last().value("reused", int64_t{0}), 0) << "the world pack was not patched: " << o.last();
        EXPECT_EQ(fileState(root), shared->newState);
    }
    // What the kills left: a transaction to settle, and which release the settling found.
    int pending = 0;
    std::set<int64_t> settledAt;
    for (size_t n = 1; n < total; ++n) {
        SCOPED_TRACE("killed after line " + std::to_string(n));
        TempDir dir;
        const std::string root = freshClient(dir);
        const auto stamps = foreignStamps(root);
        size_t seen = 0;
        killedUpdate(root, [&](std::string_view) { return ++seen < n; });
        ASSERT_EQ(seen, n);
        if (testing::hasTxnFolder(root)) ++pending;
        // Half of the runs are settled by a verification first, the others by the update itself.
        if (n % 2 == 1) {
            int64_t serial = 0;
            expectOldOrNew(root, "after the kill", &serial);
            settledAt.insert(serial);
        }
        expectFinished(root);
        EXPECT_EQ(foreignStamps(root), stamps);
        if (HasFailure()) return;  // one broken point says enough
    }
    // The kill points reached into the transaction, and recovery went both ways.
    EXPECT_GT(pending, 3);
    EXPECT_EQ(settledAt, (std::set<int64_t>{1, 2}));
}

TEST_F(CrashTest, KilledAtRandomMomentsOfTheInstallStageAndOfTheRecovery) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int pending = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const std::string root = freshClient(dir);
        const auto stamps = foreignStamps(root);
        // Up to the first install line, then a random pause inside the install stage.
        const auto pause = std::chrono::microseconds(rng() % 150000);
        killedUpdate(root, [&](std::string_view line) {
            if (line.find("\"stage\":\"install\"") == std::string_view::npos) return true;
            std::this_thread::sleep_for(pause);
            return false;
        });
        if (round % 2 == 0) {
            // The run after the crash is killed too, somewhere in its recovery or later.
            killedUpdate(root, {}, std::chrono::microseconds(1 + rng() % 60000));
        }
        if (testing::hasTxnFolder(root)) ++pending;
        expectOldOrNew(root, "after the kills");
        expectFinished(root);
        EXPECT_EQ(foreignStamps(root), stamps);
        if (HasFailure()) return;
    }
    // How often the kills left a transaction behind depends on timing; shown, not asserted.
    std::cout << "random kills that left a transaction to settle: " << pending << " of 10\n";
}

}  // namespace
}  // namespace varnok
