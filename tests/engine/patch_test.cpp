// Patched updates: a changed file whose older version the client has is rebuilt from the chunks it
// still shares with the new one, and only the missing bytes are fetched as ranges. Every doubt (no
// index, an index that is missing, tampered or not what was signed, a server without ranges or one
// that lies about them, a local file changed under the update) ends in the right client or in an
// error that leaves the client as it was, never in a wrong file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>

#include "engine_fixture.h"
#include "support/bytes.h"
#include "support/script_server.h"
#include "fs/chunks.h"
#include "trust/chunk_index.h"
#include "trust/feed_layout.h"

namespace varnok {
namespace {

using testing::baseFiles;
using testing::Files;
using testing::hasTxnFolder;
using testing::ScriptProtocol;
using testing::ScriptReply;
using testing::ScriptRequest;
using testing::ScriptServer;
using testing::snapshot;
using testing::TempDir;
using testing::with;
using testing::writeClient;


// The chunk index of content, as the publisher makes it.
std::string indexOf(const std::string& content) {
    TempDir t;
    testing::writeFile(t / "f", content);
    auto chunks = chunkFile(t / "f", ChunkParams{});
    if (!chunks) throw std::runtime_error(chunks.error().msg);
    return encodeChunkIndex(ChunkIndex{ChunkParams{}, static_cast<int64_t>(content.size()), std::move(*chunks)});
}

// How the site answers a range request of a release file.
enum class Ranges { served, ignored, wrongBytes };

// Signed releases served from memory over HTTP/2 with range requests, as a static file server or
// CDN answers them, or not: ranges ignored, or answered with other bytes under the right headers.
class PatchSite {
public:
    PatchSite()
        : server_([this](const ScriptRequest& r) { return answer(r); }, ScriptProtocol::h2),
          trust_("SSL_CERT_FILE", server_.caFile()) {}

    // Publishes release serial with an index for each file of at least indexFrom bytes; tweak
    // may change the document before it is signed.
    void publish(int64_t serial, const Files& files, size_t indexFrom = 65536,
                 const std::function<void(Release&)>& tweak = {}) {
        std::lock_guard<std::mutex> g(mu_);
        Release r = testing::makeRelease(serial, files);
        for (ReleaseFile& f : r.Files) {
            const std::string& content = files.at(f.Path);
            docs_["/releases/" + std::to_string(serial) + "/files/" + escapePath(f.Path)] = content;
            if (content.size() < indexFrom) continue;
            const std::string index = indexOf(content);
            f.Chunks = ChunkRef{static_cast<int64_t>(index.size()), sha256Hex(index)};
            docs_["/" + chunkIndexReference(serial, f.Path)] = index;
        }
        if (tweak) tweak(r);
        docs_["/manifest.bundle"] = testing::signRelease(r);
    }
    void serve(const std::string& target, std::optional<std::string> body) {
        std::lock_guard<std::mutex> g(mu_);
        if (body) docs_[target] = std::move(*body);
        else docs_.erase(target);
    }
    void ranges(Ranges how) {
        std::lock_guard<std::mutex> g(mu_);
        ranges_ = how;
    }
    // Runs once, as the first request for target arrives.
    void onFirst(const std::string& target, std::function<void()> fn) {
        std::lock_guard<std::mutex> g(mu_);
        hooks_[target] = std::move(fn);
    }
    HttpFeed feed() const {
        auto f = NewHttpFeed(server_.baseUrl());
        if (!f) throw std::runtime_error("feed: " + f.error().msg);
        return std::move(*f);
    }
    // Body bytes sent for a target, and how many of its requests asked for a range.
    struct Sent {
        int64_t bytes = 0;
        int whole = 0, ranged = 0;
    };
    Sent sent(const std::string& target) {
        std::lock_guard<std::mutex> g(mu_);
        return sent_[target];
    }
    void forget() {
        std::lock_guard<std::mutex> g(mu_);
        sent_.clear();
    }

private:
    ScriptReply answer(const ScriptRequest& r) {
        std::function<void()> hook;
        ScriptReply reply;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (auto h = hooks_.find(r.target); h != hooks_.end()) {
                hook = std::move(h->second);
                hooks_.erase(h);
            }
        }
        if (hook) hook();
        std::lock_guard<std::mutex> g(mu_);
        auto it = docs_.find(r.target);
        if (it == docs_.end()) return ScriptReply{.status = 404};
        const std::string& body = it->second;
        const std::string range = r.header("range");
        Sent& s = sent_[r.target];
        if (range.empty() || ranges_ == Ranges::ignored) {
            ++s.whole;
            s.bytes += static_cast<int64_t>(body.size());
            return ScriptReply{.body = body};
        }
        ++s.ranged;
        const size_t dash = range.find('-');
        const size_t a = std::stoul(range.substr(6, dash - 6)), b = std::stoul(range.substr(dash + 1));
        std::string part = body.substr(a, b - a + 1);
        if (ranges_ == Ranges::wrongBytes) part[0] = static_cast<char>(part[0] ^ 0x55);
        s.bytes += static_cast<int64_t>(part.size());
        return ScriptReply{.status = 206,
                           .headers = {{"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                                             std::to_string(body.size())}},
                           .body = std::move(part)};
    }

    std::mutex mu_;
    std::map<std::string, std::string> docs_;
    std::map<std::string, Sent> sent_;
    std::map<std::string, std::function<void()>> hooks_;
    Ranges ranges_ = Ranges::served;
    ScriptServer server_;
    testing::ScopedEnv trust_;
};

const std::string bigPath = "pack/big.pck";
const std::string bigTarget = "/releases/2/files/pack/big.pck";
const std::string bigIndex = "/releases/2/chunks/pack/big.pck.vqxc";

// Release 1 has a 2 MiB pack; release 2 changes it in three 4 KiB blocks and inserts 1 KiB at
// its start, and changes the small files whole.
struct Patch {
    std::string v1 = testing::patternBytes(2 << 20, 1);
    std::string v2 = [this] {
        std::string s = v1;
        for (size_t at : {300000u, 900000u, 1700000u}) s.replace(at, 4096, testing::patternBytes(4096, at));
        return testing::patternBytes(1024, 9) + s;
    }();
    Files r1 = with(baseFiles("v1"), {{bigPath, v1}});
    Files r2 = with(baseFiles("v2"), {{bigPath, v2}});
};

struct Client {
    TempDir dir;
    testing::Probe probe;
    std::unique_ptr<Engine> open(Feed& feed) {
        auto e = NewEngine(dir.path(), PinnedKey().value(), &feed, probe.fn());
        if (!e) throw std::runtime_error(e.error().msg);
        return std::move(*e);
    }
};

// A client at release 1 of the patch, served by a site of its own.
struct AtReleaseOne {
    PatchSite site;
    HttpFeed feed = site.feed();
    Client client;
    Patch p;
    AtReleaseOne() {
        site.publish(1, p.r1);
        if (auto r = client.open(feed)->Update(); !r) throw std::runtime_error(r.error().msg);
    }
};

TEST(PatchUpdate, OnlyTheMissingChunksAreFetchedAndTheFileIsTheNewOne) {
    AtReleaseOne at;
    auto& [site, feed, client, p] = at;

    site.publish(2, p.r2);
    auto engine = client.open(feed);
    std::vector<testing::Event> events;
    testing::recordProgress(*engine, &events);
    auto r = engine->Update();
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(r->Serial, 2);
    for (const auto& [path, content] : p.r2) {
        EXPECT_TRUE(testing::readFile(testing::onDisk(client.dir.path(), path)) == content) << path;
    }
    EXPECT_FALSE(hasTxnFolder(client.dir.path()));

    // The pack came as ranges: about the four changed places, never the whole file.
    const PatchSite::Sent pack = site.sent(bigTarget);
    EXPECT_EQ(pack.whole, 0);
    EXPECT_GE(pack.ranged, 1);
    EXPECT_GT(pack.bytes, 4 * 4096 - 3 * 4096);
    EXPECT_LT(pack.bytes, 400 * 1024) << "fetched too much of a 2 MiB file with 13 KiB changed";
    EXPECT_EQ(engine->transferred().reused + pack.bytes, static_cast<int64_t>(p.v2.size()));

    // Progress counts reused and fetched bytes alike, never goes back, and ends at the total.
    int64_t last = -1, total = 0;
    for (const auto& e : events) {
        if (e.stage != "download") continue;
        EXPECT_GE(e.done, last);
        last = e.done;
        total = e.total;
    }
    EXPECT_EQ(last, total);
}

// Another changed file that holds much of the pack's older content takes its chunks from there.
TEST(PatchUpdate, ChunksComeFromAnyOlderFileWithTheSameContent) {
    PatchSite site;
    HttpFeed feed = site.feed();
    Client client;
    const std::string a1 = testing::patternBytes(1 << 20, 3), b1 = testing::patternBytes(1 << 20, 4);
    // b becomes a's old content with one block changed; a changes too.
    std::string b2 = a1;
    b2.replace(500000, 4096, testing::patternBytes(4096, 5));
    const std::string a2 = testing::patternBytes(1 << 20, 6);
    site.publish(1, with(baseFiles("v1"), {{"pack/a.pck", a1}, {"pack/b.pck", b1}}));
    ASSERT_TRUE(client.open(feed)->Update().has_value());

    const Files r2 = with(baseFiles("v2"), {{"pack/a.pck", a2}, {"pack/b.pck", b2}});
    site.publish(2, r2);
    auto engine = client.open(feed);
    auto r = engine->Update();
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_TRUE(testing::readFile(client.dir / "pack/b.pck") == b2);
    EXPECT_TRUE(testing::readFile(client.dir / "pack/a.pck") == a2);
    EXPECT_LT(site.sent("/releases/2/files/pack/b.pck").bytes, 200 * 1024);
}

struct Fallback {
    const char* what;
    std::function<void(PatchSite&, const Patch&)> arrange;  // after release 2 is published
    bool rangesAsked;  // the patch got as far as asking for ranges
};

// Each way a patch can be in doubt ends with the pack fetched whole and the client right.
TEST(PatchUpdate, AnyDoubtFetchesTheFileWholeAndTheClientIsRight) {
    const std::vector<Fallback> cases = {
        {"no index in the manifest",
         [](PatchSite& s, const Patch& p) { s.publish(2, p.r2, SIZE_MAX); }, false},
        {"the index missing on the server", [](PatchSite& s, const Patch&) { s.serve(bigIndex, std::nullopt); },
         false},
        {"an index other than the signed one",
         [](PatchSite& s, const Patch& p) { s.serve(bigIndex, indexOf(p.v1.substr(0, p.v2.size() - 1) + "x")); },
         false},
        {"a signed index that does not decode",
         [](PatchSite& s, const Patch& p) {
             const std::string junk = "VQXCHNK1 not an index";
             s.publish(2, p.r2, 65536, [&](Release& r) {
                 for (auto& f : r.Files) {
                     if (f.Path == bigPath) f.Chunks = ChunkRef{static_cast<int64_t>(junk.size()), sha256Hex(junk)};
                 }
             });
             s.serve(bigIndex, junk);
         },
         false},
        {"a signed index of other content",
         [](PatchSite& s, const Patch& p) {
             // Claims release 1's bytes where release 2 changed a block: the local chunk fits the
             // claim, and the file put together is not the signed one.
             std::string other = p.v2;
             other.replace(1024 + 300000, 4096, p.v1.substr(300000, 4096));
             const std::string index = indexOf(other);
             s.publish(2, p.r2, 65536, [&](Release& r) {
                 for (auto& f : r.Files) {
                     if (f.Path == bigPath) f.Chunks = ChunkRef{static_cast<int64_t>(index.size()), sha256Hex(index)};
                 }
             });
             s.serve(bigIndex, index);
         },
         true},
        {"a server that ignores ranges", [](PatchSite& s, const Patch&) { s.ranges(Ranges::ignored); }, false},
        {"a server that answers ranges with other bytes",
         [](PatchSite& s, const Patch&) { s.ranges(Ranges::wrongBytes); }, true},
    };
    for (const Fallback& c : cases) {
        AtReleaseOne at;
        auto& [site, feed, client, p] = at;
        site.publish(2, p.r2);
        c.arrange(site, p);
        site.forget();

        auto engine = client.open(feed);
        auto r = engine->Update();
        ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().msg;
        EXPECT_TRUE(testing::readFile(client.dir / bigPath) == p.v2) << c.what;
        EXPECT_EQ(testing::readFile(client.dir / "VarnokQX3.exe"), "exe v2") << c.what;
        EXPECT_EQ(engine->transferred().reused, 0) << c.what;
        EXPECT_FALSE(hasTxnFolder(client.dir.path())) << c.what;
        const PatchSite::Sent pack = site.sent(bigTarget);
        EXPECT_GE(pack.whole, 1) << c.what;
        if (c.rangesAsked) {
            EXPECT_GE(pack.ranged, 1) << c.what;
        }
    }
}

// The player changes the older file while the update reads it: nothing built from changed bytes
// is installed; the update stops and the client is as the player left it.
TEST(PatchUpdate, AnOlderFileChangedDuringThePatchIsNeverOverwritten) {
    AtReleaseOne at;
    auto& [site, feed, client, p] = at;
    site.publish(2, p.r2);
    std::string changed = p.v1;
    changed.replace(1000000, 4096, std::string(4096, 'm'));
    site.onFirst(bigIndex, [&] { testing::writeFile(client.dir / bigPath, changed); });

    auto r = client.open(feed)->Update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (UpdErr{Kind::integrity, "Clientdatei wurde während des Updates verändert: pack/big.pck"}));
    EXPECT_TRUE(testing::readFile(client.dir / bigPath) == changed);
    EXPECT_EQ(testing::readFile(client.dir / "VarnokQX3.exe"), "exe v1");
    EXPECT_FALSE(hasTxnFolder(client.dir.path()));
}

}  // namespace
}  // namespace varnok
