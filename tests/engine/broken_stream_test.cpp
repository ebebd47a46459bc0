// An update whose files come as streams of one HTTP/2 connection, answered as the server
// chooses: one of them broken off, or wrong files answered out of order. The update fails with
// the error of the first failing file in release order and the client stays exactly as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "engine_fixture.h"
#include "support/script_server.h"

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
using testing::writeClient;

// A feed of signed releases served from memory over HTTP/2; one path can be set to be reset
// by the server after a few bytes of its body, and any path to be answered late.
class H2Site {
public:
    H2Site()
        : server_([this](const ScriptRequest& r) { return answer(r); }, ScriptProtocol::h2),
          trust_("SSL_CERT_FILE", server_.caFile()) {}

    void publish(int64_t serial, const Files& files) {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& [path, content] : files) {
            docs_["/releases/" + std::to_string(serial) + "/files/" + escapePath(path)] = content;
        }
        docs_["/manifest.bundle"] = testing::signRelease(testing::makeRelease(serial, files));
    }
    void breakOff(const std::string& target) {
        std::lock_guard<std::mutex> g(mu_);
        broken_ = target;
    }
    // Answers target with body instead of the release's file, after delay.
    void serve(const std::string& target, std::string body, std::chrono::milliseconds delay = {}) {
        std::lock_guard<std::mutex> g(mu_);
        docs_[target] = std::move(body);
        delays_[target] = delay;
    }
    HttpFeed feed() const {
        auto f = NewHttpFeed(server_.baseUrl());
        if (!f) throw std::runtime_error("feed: " + f.error().msg);
        return std::move(*f);
    }
    bool sawOnlyHttp2() const {
        const auto reqs = server_.requests();
        for (const auto& r : reqs) {
            if (r.protocol != "HTTP/2") return false;
        }
        return !reqs.empty();
    }

private:
    ScriptReply answer(const ScriptRequest& r) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = docs_.find(r.target);
        if (it == docs_.end()) return ScriptReply{.status = 404};
        const std::string& body = it->second;
        if (r.target != broken_) return ScriptReply{.body = body, .delay = delays_[r.target]};
        return ScriptReply{.announcedLength = static_cast<int64_t>(body.size()),
                           .body = body.substr(0, body.size() / 2),
                           .resetCode = 0x2};  // INTERNAL_ERROR
    }

    std::mutex mu_;
    std::map<std::string, std::string> docs_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::string broken_;
    ScriptServer server_;
    testing::ScopedEnv trust_;
};

TEST(BrokenStream, AnUpdateWithOneStreamResetLeavesTheClientAsItWas) {
    H2Site site;
    HttpFeed feed = site.feed();
    TempDir client;
    testing::Probe probe;
    const auto open = [&] {
        auto e = NewEngine(client.path(), PinnedKey().value(), &feed, probe.fn());
        if (!e) throw std::runtime_error(e.error().msg);
        return std::move(*e);
    };
    site.publish(1, baseFiles("v1"));
    writeClient(client.path(), {{"screenshots/mine.png", "player's own"}});
    ASSERT_TRUE(open()->Update().has_value());
    const auto before = snapshot(client.path());
    const std::string bundle = testing::readFile(client / ".varnok-patcher/installed.bundle");

    site.publish(2, baseFiles("v2"));
    site.breakOff("/releases/2/files/pack/locale.pck");
    auto r = open()->Update();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::network);
    EXPECT_EQ(r.error().msg.rfind("Download abgebrochen: pack/locale.pck: ", 0), 0u) << r.error().msg;
    EXPECT_EQ(snapshot(client.path()), before);
    EXPECT_EQ(testing::readFile(client / ".varnok-patcher/installed.bundle"), bundle);
    EXPECT_FALSE(hasTxnFolder(client.path()));
    EXPECT_TRUE(site.sawOnlyHttp2());
}

// Two files arrive wrong, the later one first: the error names the first in release order, not
// the first found.
TEST(BrokenStream, OfTwoWrongFilesTheFirstInReleaseOrderIsNamed) {
    H2Site site;
    HttpFeed feed = site.feed();
    TempDir client;
    testing::Probe probe;
    auto e = NewEngine(client.path(), PinnedKey().value(), &feed, probe.fn());
    ASSERT_TRUE(e.has_value()) << e.error().msg;
    const Files v1 = baseFiles("v1");
    site.publish(1, v1);
    std::string exe = v1.at("VarnokQX3.exe");
    exe[0] ^= 0x20;
    site.serve("/releases/1/files/VarnokQX3.exe", exe, std::chrono::milliseconds(150));
    std::string root = v1.at("pack/root.pck");
    root[0] ^= 0x20;
    site.serve("/releases/1/files/pack/root.pck", root);
    const auto before = snapshot(client.path());

    for (int run = 0; run < 20; ++run) {
        auto r = (*e)->Update();
        ASSERT_FALSE(r.has_value()) << "run " << run;
        ASSERT_EQ(r.error(), (UpdErr{Kind::integrity, "Dateiprüfung fehlgeschlagen: VarnokQX3.exe"})) << "run " << run;
        ASSERT_EQ(snapshot(client.path()), before) << "run " << run;
        ASSERT_FALSE(hasTxnFolder(client.path())) << "run " << run;
    }
}

}  // namespace
}  // namespace varnok
