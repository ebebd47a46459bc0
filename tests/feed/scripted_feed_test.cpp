// The feed against a scripted loopback server, for answers a file server will not give on request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <functional>

#include "helpers.h"
#include "support/script_server.h"
#include "support/tempdir.h"
#include "feed/feed.h"
#include "trust/release.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;
using testing::patternBytes;
using testing::ScopedEnv;
using testing::ScriptReply;
using testing::ScriptRequest;
using testing::ScriptServer;
using testing::startsWith;
using testing::TempDir;
using Framing = ScriptReply::Framing;

// Throws instead of returning the Result, so a base address that NewHttpFeed refuses ends the test
// with its message, and callers can use the feed without a check of their own.
HttpFeed feedFor(const std::string& base, FeedTimeouts t = {}) {
    Result<HttpFeed> f = NewHttpFeed(base, t);
    if (!f) throw std::runtime_error(f.error().msg);
    return std::move(*f);
}

std::string fileOrNone(const std::string& path) {
    return testing::exists(path) ? testing::readFile(path) : std::string("<none>");
}

TEST(ScriptedFeed, RequestCarriesTheFeedHeadersAndResolvesBelowTheBasePath) {
    ScriptServer server([](const ScriptRequest&) { return ScriptReply{.body = "abc"}; });
    // Makes this server's own CA the trust anchor. It is set before the feed is built, so it is in
    // place whenever the feed loads its anchors.
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    HttpFeed feed = feedFor(server.baseUrl() + "feed/v1/");
    TempDir work;

    ASSERT_TRUE(feed.Manifest().has_value());
    // The size 3 fits the body "abc". The 64 letters 'a' are not the SHA-256 of that body and the
    // call must succeed all the same, so nothing here tests a digest.
    ASSERT_TRUE(feed.Download(12, ReleaseFile{"pack/a.pck", 3, std::string(64, 'a'), "replace"}, work / "a", {}));
    // Changed between the second and the third request, on the same feed. The loop below therefore
    // expects the default agent for requests 0 and 1 and the new one for request 2.
    feed.setUserAgent("VarnokQX3-Xplat/0.2.7");
    ASSERT_TRUE(feed.Bytes("xplat/xplat.bundle", 100).has_value());

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // Each path is appended to the whole base path "/feed/v1/", not resolved against the host
    // alone. For a release file the number and the file's path are put in between: release 12 and
    // "pack/a.pck" give "releases/12/files/pack/a.pck".
    EXPECT_EQ(reqs[0].target, "/feed/v1/manifest.bundle");
    EXPECT_EQ(reqs[1].target, "/feed/v1/releases/12/files/pack/a.pck");
    EXPECT_EQ(reqs[2].target, "/feed/v1/xplat/xplat.bundle");
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].method, "GET");
        // Sizes are checked against the bytes of the file itself, so the server must not be
        // invited to compress the body.
        EXPECT_EQ(reqs[i].header("accept-encoding"), "identity");
        EXPECT_EQ(reqs[i].header("user-agent"), i < 2 ? "VarnokQX3-Patcher/1" : "VarnokQX3-Xplat/0.2.7");
    }
    // Kept-alive connection: all three on the first one.
    EXPECT_EQ(server.connections(), 1);
}

TEST(ScriptedFeed, UnexpectedStatusesFailAndRedirectsAreNotFollowed) {
    ScriptServer server([](const ScriptRequest& r) {
        // Both redirects point to a document that would answer with success ("followed"). A feed
        // that followed them would therefore pass its call and fail this test, not end in some
        // other error.
        if (r.target == "/moved.bundle" || r.target == "/manifest.bundle") {
            return ScriptReply{.status = 302, .headers = {{"Location", "/elsewhere.bundle"}}, .body = "see there"};
        }
        if (r.target == "/broken.bundle") return ScriptReply{.status = 500, .body = "oops"};
        if (r.target == "/elsewhere.bundle") return ScriptReply{.body = "followed"};
        return ScriptReply{.status = 404, .body = "none"};
    });
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    HttpFeed feed = feedFor(server.baseUrl());
    TempDir work;

    // The calls return different result types, so each lambda reduces its own to a Status that
    // carries only the error. They run in the loop, not while the table is built.
    struct Case {
        const char* what;
        std::function<Status()> call;
        const char* msg;
    };
    // The file sizes 9 and 4 are the exact lengths of "see there" and "oops". A size mismatch can
    // thus not be what makes the download fail; only the status is left.
    const std::vector<Case> cases = {
        {"manifest redirected", [&]() -> Status { auto r = feed.Manifest(); if (!r) return std::unexpected(r.error()); return {}; },
         "Update-Server meldet einen unerwarteten Status (302)"},
        {"document redirected", [&]() -> Status { auto r = feed.Bytes("moved.bundle", 100); if (!r) return std::unexpected(r.error()); return {}; },
         "Update-Server meldet einen unerwarteten Status (302)"},
        {"document server error", [&]() -> Status { auto r = feed.Bytes("broken.bundle", 100); if (!r) return std::unexpected(r.error()); return {}; },
         "Update-Server meldet einen unerwarteten Status (500)"},
        {"file redirected", [&] { return testing::downloadTo(feed, "moved.bundle", 9, work / "m", {}); },
         "Update-Server meldet einen unerwarteten Status (302)"},
        {"file server error", [&] { return testing::downloadTo(feed, "broken.bundle", 4, work / "b", {}); },
         "Update-Server meldet einen unerwarteten Status (500)"},
    };
    for (const Case& c : cases) {
        Status s = c.call();
        ASSERT_FALSE(s.has_value()) << c.what;
        EXPECT_EQ(s.error().kind, Kind::network) << c.what;
        EXPECT_EQ(s.error().msg, c.msg) << c.what;
    }
    // The body of an error answer must not end up in the destination, not even as an empty file.
    EXPECT_FALSE(testing::exists(work / "m"));
    EXPECT_FALSE(testing::exists(work / "b"));
    // The log of the server shows what was really asked for, so a redirect that was followed and
    // then reported as an error would be caught too.
    for (const ScriptRequest& r : server.requests()) EXPECT_NE(r.target, "/elsewhere.bundle");

    // 404 of a small document is the one status that means "nothing there".
    auto none = feed.Bytes("absent.bundle", 100);
    // Two layers: the outer result says the exchange worked, the inner optional is empty because
    // there is no document. A caller has to test both before it uses the bytes.
    ASSERT_TRUE(none.has_value()) << none.error().msg;
    EXPECT_FALSE(none->has_value());
}

// How a body of a file transfer arrives, and what the feed makes of it.
struct BodyCase {
    const char* what;
    Framing framing;
    int64_t sent;                     // bytes the server sends
    // Empty in every row but "cut off", where 300000 bytes are announced and 295000 are sent.
    std::optional<int64_t> announced; // Content-Length, when it lies
    bool ok;
    // Compared only when ok is false; the rows that succeed carry Kind::none as a filler.
    Kind kind;
    const char* msgPrefix;  // the message starts with this ("" for success)
    // What dest holds afterwards: "all" (every byte sent), "none" (not created), or "chunks"
    // (whole 128 KiB chunks of the body only, never beyond the signed size).
    const char* dest;
};

// Readable test names: gtest would otherwise print the raw bytes of the case.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.what; }

class BodyTest : public ::testing::TestWithParam<BodyCase> {};

// Two whole chunks of 131072 bytes make 262144, which leaves a rest of 37856. A file cut at a
// chunk boundary therefore differs in size from a complete one.
constexpr int64_t kSigned = 300000;  // more than two chunks

// Runs once per row, with a server, feed and folder of its own. The returned status and the state
// of the destination are checked separately, because a failed transfer may still leave data
// behind.
TEST_P(BodyTest, TransferMatchesTheSignedSize) {
    const BodyCase& c = GetParam();
    const std::string body = patternBytes(static_cast<size_t>(c.sent), 11);
    ScriptServer server([&](const ScriptRequest&) {
        return ScriptReply{.framing = c.framing, .announcedLength = c.announced, .body = body};
    });
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    HttpFeed feed = feedFor(server.baseUrl());
    TempDir work;
    const std::string dest = work / "pkg.part";
    std::vector<int64_t> reports;

    // Collects each progress report in order. The values are running totals, not increments, which
    // is why the last one can be compared with the file size further down.
    Status s = testing::downloadTo(feed, "xplat/pkg.tar.xz", kSigned, dest, [&](int64_t n) { reports.push_back(n); });
    if (c.ok) {
        ASSERT_TRUE(s.has_value()) << s.error().msg;
    } else {
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind, c.kind);
        // Only the start is compared, since the "cut off" message goes on with a detail from the
        // transport.
        EXPECT_TRUE(startsWith(s.error().msg, c.msgPrefix)) << s.error().msg;
    }
    const std::string got = fileOrNone(dest);
    const std::string want(c.dest);
    if (want == "all") {
        EXPECT_EQ(got, body);
    } else if (want == "none") {
        EXPECT_EQ(got, "<none>");
    } else {
        ASSERT_NE(got, "<none>");
        EXPECT_LE(static_cast<int64_t>(got.size()), kSigned);
        // Together with the limit of 300000 this leaves 0, 131072 or 262144 bytes. The row does
        // not fix which of them it is, and a file that was created but stayed empty passes as
        // well.
        EXPECT_EQ(got.size() % downloadChunkBytes, 0u);
        // What is there must be the start of the body, without a gap or a chunk written twice.
        EXPECT_EQ(got, body.substr(0, got.size()));
    }
    // Progress only ever counts bytes that are on disk.
    if (!reports.empty() && got != "<none>") {
        // Holds for failed transfers too: "shorter, no length" leaves 299000 bytes, so a last
        // report of any other number is wrong. Rows without a report or without a file are
        // skipped.
        EXPECT_EQ(reports.back(), static_cast<int64_t>(got.size()));
    }
}

// Too many bytes, or a wrong length, count as an integrity error; too few count as a network
// error. A wrong Content-Length (300001 against 300000) is noticed before the file is created,
// hence "none". Without a length the excess only shows while reading, when whole chunks may
// already be written.
INSTANTIATE_TEST_SUITE_P(
    Cases, BodyTest,
    ::testing::Values(
        BodyCase{"no length, exact", Framing::close, kSigned, {}, true, Kind::none, "", "all"},
        BodyCase{"chunked, exact", Framing::chunked, kSigned, {}, true, Kind::none, "", "all"},
        BodyCase{"wrong length announced", Framing::length, kSigned + 1, {}, false, Kind::integrity,
                 "Downloadgröße stimmt nicht: xplat/pkg.tar.xz", "none"},
        BodyCase{"longer, chunked", Framing::chunked, kSigned + 70000, {}, false, Kind::integrity,
                 "Download überschreitet die signierte Größe: xplat/pkg.tar.xz", "chunks"},
        BodyCase{"one byte longer, no length", Framing::close, kSigned + 1, {}, false, Kind::integrity,
                 "Download überschreitet die signierte Größe: xplat/pkg.tar.xz", "chunks"},
        // The data that came is on disk before the failure is reported.
        BodyCase{"shorter, no length", Framing::close, kSigned - 1000, {}, false, Kind::network,
                 "Download ist unvollständig: xplat/pkg.tar.xz", "all"},
        BodyCase{"shorter, chunked", Framing::chunked, 1, {}, false, Kind::network,
                 "Download ist unvollständig: xplat/pkg.tar.xz", "all"},
        // The announced length is right but the connection ends early: a broken transfer.
        BodyCase{"cut off", Framing::length, kSigned - 5000, kSigned, false, Kind::network,
                 "Download abgebrochen: xplat/pkg.tar.xz: ", "chunks"}),
    [](const auto& c) {
        // Test names in gtest may hold only letters, digits and underscores and must be unique
        // within the suite. "no length, exact" becomes "no_length__exact", so two rows that differ
        // only in punctuation would clash.
        std::string n = c.param.what;
        for (char& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(ScriptedFeed, TrailersAfterAChunkedBodyAreNoSecondAnswer) {
    const std::string body = patternBytes(140000, 14);
    // Trailers are header lines that follow the last chunk. Taken for the head of another answer,
    // they could reset the state of a transfer that is already complete.
    ScriptServer server([&](const ScriptRequest&) {
        return ScriptReply{.framing = Framing::chunked, .body = body, .trailers = {{"X-Checksum", "abc"}}};
    });
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    HttpFeed feed = feedFor(server.baseUrl());
    TempDir work;
    Status s = testing::downloadTo(feed, "xplat/t.tar.xz", 140000, work / "t", {});
    ASSERT_TRUE(s.has_value()) << s.error().msg;
    EXPECT_EQ(testing::readFile(work / "t"), body);
    // The same answer once more, on the same feed but read into memory: the trailers must neither
    // end up in the document nor disturb the request that follows them.
    auto m = feed.Manifest();
    ASSERT_TRUE(m.has_value()) << m.error().msg;
    EXPECT_EQ(*m, body);
}

// A server that stops sending mid-body: the idle time-out ends every kind of read.
TEST(ScriptedFeed, StalledBodyEndsAtTheIdleTimeout) {
    // Half of the 400000 announced bytes: one whole chunk of 131072 and a rest of 68928. The feed
    // still waits for more when the server goes quiet.
    const std::string part = patternBytes(200000, 12);
    ScriptServer server([&](const ScriptRequest&) {
        return ScriptReply{.announcedLength = 400000, .body = part, .stall = true};
    });
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    FeedTimeouts t;
    // Each of the three calls below has to wait this time out, so the value also sets how long the
    // test takes.
    t.idle = 700ms;
    HttpFeed feed = feedFor(server.baseUrl(), t);
    TempDir work;

    // A call that succeeds by mistake gives a default UpdErr here, so no error is read that does
    // not exist; the checks in the loop then have to catch it.
    auto err = [](auto r) { return r.has_value() ? UpdErr{} : r.error(); };
    struct Case {
        const char* what;
        UpdErr got;
        const char* prefix;
    };
    const std::string dest = work / "f";
    // The calls run while this list is built, from top to bottom, so the file is the last request
    // the server sees. The limits of 1000000 and 400000 are not below the announced length, which
    // leaves the time-out as the only reason to fail.
    const std::vector<Case> cases = {
        {"manifest", err(feed.Manifest()), "Updateverzeichnis unvollständig: idle timeout"},
        {"document", err(feed.Bytes("xplat/xplat.bundle", 1000000)), "Download unvollständig: idle timeout"},
        {"file", err(testing::downloadTo(feed, "xplat/a b.dmg", 400000, dest, {})),
         "Download abgebrochen: xplat/a b.dmg: idle timeout"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.kind, Kind::network) << c.what;
        EXPECT_TRUE(startsWith(c.got.msg, c.prefix)) << c.what << ": " << c.got.msg;
    }
    // The partial file stays for the caller, holding whole chunks of what arrived.
    const std::string got = fileOrNone(dest);
    // Of the 200000 bytes that came, the 68928 after the first chunk are not written. A body that
    // ends early without a stall differs: there the rest is written as well, see "shorter, no
    // length".
    EXPECT_EQ(got, part.substr(0, 131072));
    // The space is percent-encoded in the request only; the error message above shows the path as
    // the caller gave it.
    EXPECT_EQ(server.requests().back().target, "/xplat/a%20b.dmg");
}

TEST(ScriptedFeed, ServerThatNeverAnswersEndsAtTheHeaderTimeout) {
    // The connection and the TLS handshake succeed and the request is taken, so only the wait for
    // the response headers can end the call.
    ScriptServer server([](const ScriptRequest&) { return ScriptReply{.silent = true}; });
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    FeedTimeouts t;
    t.headers = 600ms;
    t.idle = 60s;  // must not be the one that fires
    HttpFeed feed = feedFor(server.baseUrl(), t);
    auto r = feed.Manifest();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::network);
    EXPECT_EQ(r.error().msg, "Update-Server nicht erreichbar: timeout awaiting response headers");
}

TEST(ScriptedFeed, UnreachableOrUntrustedServersAreNetworkErrors) {
    ScriptServer server([](const ScriptRequest&) { return ScriptReply{.body = "x"}; });
    // A port nobody listens on: bind one, then close it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system pick a free one; getsockname then tells which it
    // was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    close(fd);
    const std::string closedPort = "https://localhost:" + std::to_string(ntohs(a.sin_port)) + "/";

    // Needed only for its CA file; no case connects to it.
    ScriptServer stranger([](const ScriptRequest&) { return ScriptReply{}; });
    struct Case {
        const char* what;
        std::string base;
        std::string caFile;
    };
    const std::vector<Case> cases = {
        {"connection refused", closedPort, server.caFile()},
        // Our throw-away CA is not among the anchors.
        {"certificate not trusted", server.baseUrl(), stranger.caFile()},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop and comes before the feed, so each feed is built with the
        // anchors of its own case.
        ScopedEnv trust("SSL_CERT_FILE", c.caFile);
        HttpFeed feed = feedFor(c.base);
        auto r = feed.Manifest();
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().kind, Kind::network) << c.what;
        EXPECT_TRUE(startsWith(r.error().msg, "Update-Server nicht erreichbar: ")) << c.what << ": " << r.error().msg;
    }
    EXPECT_TRUE(server.requests().empty()) << "no request may pass an untrusted TLS connection";
}

TEST(ScriptedFeed, ProxySettingsOfTheEnvironmentAreIgnored) {
    ScriptServer server([](const ScriptRequest&) { return ScriptReply{.body = "direct"}; });
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    // A proxy that does not exist: using it would fail.
    ScopedEnv p1("https_proxy", "http://127.0.0.1:9");
    ScopedEnv p2("HTTPS_PROXY", "http://127.0.0.1:9");
    ScopedEnv p3("http_proxy", "http://127.0.0.1:9");
    ScopedEnv p4("ALL_PROXY", "http://127.0.0.1:9");
    // An exception for localhost inherited from the caller's environment would send the request
    // directly even if the feed did obey the proxy, and the test would pass for the wrong reason.
    ScopedEnv p5("NO_PROXY", std::nullopt);
    ScopedEnv p6("no_proxy", std::nullopt);
    HttpFeed feed = feedFor(server.baseUrl());
    auto r = feed.Manifest();
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(*r, "direct");
    // The one request reached the scripted server itself, with a plain path as its target and not
    // the full address a proxy would be sent.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/manifest.bundle");
}

TEST(ScriptedFeed, PlainHttpBaseWorksToo) {
    const std::string body = patternBytes(150000, 13);
    // Without TLS no certificate is involved, so unlike the other tests this one leaves
    // SSL_CERT_FILE alone. The 150000 bytes exceed one chunk, so a whole chunk and a rest are
    // written.
    ScriptServer server([&](const ScriptRequest&) { return ScriptReply{.body = body}; }, /*tls=*/false);
    HttpFeed feed = feedFor(server.baseUrl());
    TempDir work;
    ASSERT_TRUE(testing::downloadTo(feed, "x.tar.xz", 150000, work / "x", {}));
    EXPECT_EQ(testing::readFile(work / "x"), body);
}

}  // namespace
}  // namespace varnok
