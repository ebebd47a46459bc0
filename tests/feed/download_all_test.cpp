// Many client files in flight at once: over a real nginx (HTTP/2, one connection) and against a
// scripted server, HTTP/1.1 or HTTP/2, for what nginx will not do on request (answers out of
// order, a stalled, reset or broken stream, a lying length).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "helpers.h"
#include "support/nginx.h"
#include "support/script_server.h"
#include "support/tempdir.h"
#include "common/sha256.h"
#include "feed/feed.h"
#include "trust/release.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;
using testing::feedFor;
using testing::patternBytes;
using testing::ScopedEnv;
using testing::ScriptReply;
using testing::ScriptRequest;
using testing::ScriptProtocol;
using testing::ScriptServer;
using testing::TempDir;
using Framing = ScriptReply::Framing;

// A release of n files pack/f<k>.pck with distinct contents of the given sizes.
struct Batch {
    std::vector<ReleaseFile> files;
    std::vector<std::string> bodies;
    std::vector<Feed::FileJob> jobs;

    Batch(const std::vector<size_t>& sizes, const std::string& into) {
        files.reserve(sizes.size());
        for (size_t k = 0; k < sizes.size(); ++k) {
            bodies.push_back(patternBytes(sizes[k], 100 + k));
            files.push_back(ReleaseFile{"pack/f" + std::to_string(k) + ".pck", static_cast<int64_t>(sizes[k]),
                                        sha256Hex(bodies.back()), "replace"});
        }
        for (size_t k = 0; k < files.size(); ++k) jobs.push_back({&files[k], into + "/new-" + std::to_string(k)});
    }
    // jobs point into files: a move keeps them valid, a copy would not.
    Batch(Batch&&) = default;
    Batch(const Batch&) = delete;
    // n files of the same content.
    static Batch alike(size_t n, const std::string& body, const std::string& into) {
        Batch b(std::vector<size_t>(n, body.size()), into);
        for (auto& each : b.bodies) each = body;
        for (auto& f : b.files) f.SHA256 = sha256Hex(body);
        return b;
    }
    // k of the request target ".../pack/f<k>.pck"
    static size_t indexOf(const std::string& target) {
        const size_t at = target.rfind("/f");
        return std::stoul(target.substr(at + 2));
    }
};

// What a DownloadAll reported: every progress call and the order files finished in.
struct Seen {
    std::vector<int64_t> last;
    std::vector<size_t> finished;
    bool progressWentBack = false;

    explicit Seen(size_t n) : last(n, 0) {}
    std::function<void(size_t, int64_t)> progress() {
        return [this](size_t k, int64_t got) {
            if (got < last[k]) progressWentBack = true;
            last[k] = got;
        };
    }
    // Notes each finished file, which must be whole and closed when it is handed over, with the
    // size and digest of what it holds.
    Feed::FinishedFn finishedWhole(const Batch& b) {
        return [this, &b](size_t k, const FileDigest& got) -> Status {
            finished.push_back(k);
            EXPECT_EQ(testing::readFile(b.jobs[k].dest), b.bodies[k]) << k;
            EXPECT_EQ(got.size, b.files[k].Size) << k;
            EXPECT_EQ(got.sha256, b.files[k].SHA256) << k;
            return {};
        };
    }
};

TEST(DownloadAll, ManyFilesOnOneHttp2ConnectionAllLandWhole) {
    TempDir docroot;
    std::vector<size_t> sizes;
    for (size_t k = 0; k < 150; ++k) sizes.push_back(1000 + k * 997);
    sizes.push_back(3 << 20);  // one larger than the window's share of a small file
    TempDir work;
    Batch b(sizes, work.path());
    for (size_t k = 0; k < sizes.size(); ++k) {
        testing::writeFile(docroot / ("releases/7/files/" + b.files[k].Path), b.bodies[k]);
    }
    testing::Nginx server(docroot.path());
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    HttpFeed feed = feedFor(server.baseUrl());
    Seen seen(sizes.size());

    Status s = feed.DownloadAll(7, b.jobs, seen.progress(), seen.finishedWhole(b));
    ASSERT_TRUE(s.has_value()) << s.error().msg;
    EXPECT_EQ(std::set<size_t>(seen.finished.begin(), seen.finished.end()).size(), sizes.size());
    EXPECT_EQ(seen.finished.size(), sizes.size());
    EXPECT_FALSE(seen.progressWentBack);
    for (size_t k = 0; k < sizes.size(); ++k) EXPECT_EQ(seen.last[k], static_cast<int64_t>(sizes[k])) << k;

    const auto log = server.accessEntries(sizes.size());
    std::set<long> conns;
    long deepest = 0;
    for (const auto& e : log) {
        if (e.request.find("/releases/7/") == std::string::npos) continue;
        conns.insert(e.connection);
        EXPECT_NE(e.request.find("HTTP/2.0"), std::string::npos) << e.request;
        deepest = std::max(deepest, e.requests);
    }
    EXPECT_EQ(conns.size(), 1u);
    EXPECT_EQ(deepest, static_cast<long>(sizes.size()));
}

// Answers held back by file: later requests come back first.
TEST(DownloadAll, AnswersInAnyOrderAndOnlyHttp11StillGiveEveryFile) {
    TempDir work;
    Batch b(std::vector<size_t>(12, 20000), work.path());
    ScriptServer server([&](const ScriptRequest& r) {
        const size_t k = Batch::indexOf(r.target);
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * (12 - static_cast<int>(k))));
        return ScriptReply{.body = b.bodies[k]};
    });
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    HttpFeed feed = feedFor(server.baseUrl());
    Seen seen(b.files.size());

    Status s = feed.DownloadAll(3, b.jobs, seen.progress(), [&](size_t k, const FileDigest&) -> Status {
        seen.finished.push_back(k);
        return {};
    });
    ASSERT_TRUE(s.has_value()) << s.error().msg;
    for (size_t k = 0; k < b.files.size(); ++k) EXPECT_EQ(testing::readFile(b.jobs[k].dest), b.bodies[k]) << k;
    EXPECT_EQ(seen.finished.size(), b.files.size());
    // Several connections at once (no HTTP/2 here), and not one per file.
    EXPECT_GT(server.connections(), 1);
    EXPECT_LE(server.connections(), 6);
    // Not one after another: something finished before the first file did.
    EXPECT_NE(seen.finished.front(), 0u);
}

// One file of a batch goes wrong; the batch fails with that file's error, and that file is never
// reported finished.
struct BadCase {
    const char* what;
    ScriptReply bad;
    Kind kind;
    const char* msg;  // the start of the message
};

TEST(DownloadAll, OneBadStreamFailsTheBatchWithItsOwnError) {
    const std::string body = patternBytes(40000, 5);
    const std::vector<BadCase> cases = {
        {"wrong length announced", ScriptReply{.announcedLength = 40001, .body = body}, Kind::integrity,
         "Downloadgröße stimmt nicht: pack/f3.pck"},
        {"cut off mid-body", ScriptReply{.announcedLength = 40000, .body = body.substr(0, 100)}, Kind::network,
         "Download abgebrochen: pack/f3.pck: "},
        {"stalled mid-body", ScriptReply{.announcedLength = 40000, .body = body.substr(0, 1000), .stall = true}, Kind::network,
         "Download abgebrochen: pack/f3.pck: idle timeout: no data for 700ms"},
        {"never answers", ScriptReply{.silent = true}, Kind::network,
         "Update-Server nicht erreichbar: timeout awaiting response headers"},
        {"server error", ScriptReply{.status = 503, .body = "busy"}, Kind::network,
         "Update-Server meldet einen unerwarteten Status (503)"},
    };
    for (const BadCase& c : cases) {
        TempDir work;
        Batch b = Batch::alike(8, body, work.path());
        ScriptServer server([&](const ScriptRequest& r) {
            const size_t k = Batch::indexOf(r.target);
            if (k == 3) return c.bad;
            return ScriptReply{.body = body};
        });
        ScopedEnv trust("SSL_CERT_FILE", server.caFile());
        HttpFeed feed = feedFor(server.baseUrl(), FeedTimeouts{.headers = 700ms, .idle = 700ms});
        std::set<size_t> finished;

        Status s = feed.DownloadAll(1, b.jobs, {}, [&](size_t k, const FileDigest&) -> Status {
            finished.insert(k);
            return {};
        });
        ASSERT_FALSE(s.has_value()) << c.what;
        EXPECT_EQ(s.error().kind, c.kind) << c.what;
        EXPECT_EQ(s.error().msg.rfind(c.msg, 0), 0u) << c.what << ": " << s.error().msg;
        EXPECT_EQ(finished.count(3), 0u) << c.what;
    }
}

// Every request a stream of one HTTP/2 connection, answered in reverse order, one of them larger
// than the stream's flow-control window: every file lands whole.
TEST(DownloadAllHttp2, StreamsAnsweredOutOfOrderOnOneConnectionAllLandWhole) {
    TempDir work;
    std::vector<size_t> sizes(24, 30000);
    sizes[5] = 3 << 20;
    Batch b(sizes, work.path());
    ScriptServer server(
        [&](const ScriptRequest& r) {
            const size_t k = Batch::indexOf(r.target);
            return ScriptReply{.body = b.bodies[k], .delay = std::chrono::milliseconds(15 * (sizes.size() - k))};
        },
        ScriptProtocol::h2);
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    HttpFeed feed = feedFor(server.baseUrl());
    Seen seen(sizes.size());

    Status s = feed.DownloadAll(4, b.jobs, seen.progress(), seen.finishedWhole(b));
    ASSERT_TRUE(s.has_value()) << s.error().msg;
    for (size_t k = 0; k < sizes.size(); ++k) EXPECT_EQ(testing::readFile(b.jobs[k].dest), b.bodies[k]) << k;
    EXPECT_EQ(std::set<size_t>(seen.finished.begin(), seen.finished.end()).size(), sizes.size());
    EXPECT_FALSE(seen.progressWentBack);
    // The first file asked for is answered last: it cannot have been the first one done.
    EXPECT_NE(seen.finished.front(), 0u);

    EXPECT_EQ(server.connections(), 1);
    const auto reqs = server.requests();
    std::set<int32_t> streams;
    for (const auto& r : reqs) {
        EXPECT_EQ(r.protocol, "HTTP/2") << r.target;
        EXPECT_EQ(r.connection, 1) << r.target;
        streams.insert(r.stream);
    }
    EXPECT_EQ(streams.size(), sizes.size());
}

// A file larger than the whole request window keeps the link busy by itself: the files after it
// are asked for while it still streams, not only once it has nearly drained.
TEST(DownloadAllHttp2, FilesAfterALargeOneAreAskedForWhileItStreams) {
    TempDir work;
    std::vector<size_t> sizes(6, 30000);
    sizes[1] = static_cast<size_t>(downloadWindowBytes) + (1 << 20);
    Batch b(sizes, work.path());
    std::atomic<bool> laterAsked{false};
    std::atomic<bool> largeWaited{false};
    ScriptServer server(
        [&](const ScriptRequest& r) {
            const size_t k = Batch::indexOf(r.target);
            if (k >= 2) laterAsked = true;
            if (k == 1) {
                // The large answer starts only once a later file is asked for (or after a while).
                const auto until = std::chrono::steady_clock::now() + 5s;
                while (!laterAsked && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
                largeWaited = !laterAsked;
            }
            return ScriptReply{.body = b.bodies[k]};
        },
        ScriptProtocol::h2);
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    HttpFeed feed = feedFor(server.baseUrl());
    Seen seen(sizes.size());

    Status s = feed.DownloadAll(4, b.jobs, seen.progress(), seen.finishedWhole(b));
    ASSERT_TRUE(s.has_value()) << s.error().msg;
    EXPECT_FALSE(largeWaited) << "no later file was asked for while the large one was out";
    EXPECT_EQ(std::set<size_t>(seen.finished.begin(), seen.finished.end()).size(), sizes.size());
    EXPECT_EQ(server.connections(), 1);
}

// One stream of an HTTP/2 connection goes wrong while the others are answered: the batch fails
// with that stream's own error, never reports it finished, and the same feed then fetches the
// batch whole, the bad stream having taken nothing else with it.
// HTTP/2 error codes a stream reset carries.
constexpr uint32_t kProtocolError = 0x1;
constexpr uint32_t kInternalError = 0x2;

struct BadStream {
    const char* what;
    ScriptReply bad;
    Kind kind;
    const char* msg;  // the start of the message
    bool othersFinish = false;  // every other file is done before the bad one fails
};

TEST(DownloadAllHttp2, OneBadStreamFailsTheBatchWithItsOwnError) {
    const std::string body = patternBytes(40000, 7);
    const std::string longer = patternBytes(40001, 7);
    const std::vector<BadStream> cases = {
        {"reset mid-body",
         ScriptReply{.announcedLength = 40000, .body = body.substr(0, 1000), .resetCode = kInternalError},
         Kind::network, "Download abgebrochen: pack/f3.pck: "},
        {"reset before any answer", ScriptReply{.silent = true, .resetCode = kProtocolError}, Kind::network,
         "Download abgebrochen: pack/f3.pck: "},
        {"stalled mid-body", ScriptReply{.announcedLength = 40000, .body = body.substr(0, 1000), .stall = true},
         Kind::network, "Download abgebrochen: pack/f3.pck: idle timeout: no data for 700ms", true},
        {"never answers", ScriptReply{.silent = true}, Kind::network,
         "Update-Server nicht erreichbar: timeout awaiting response headers", true},
        {"a length other than the signed size", ScriptReply{.body = longer}, Kind::integrity,
         "Downloadgröße stimmt nicht: pack/f3.pck"},
        {"the signed size announced, body cut short",
         ScriptReply{.announcedLength = 40000, .body = body.substr(0, 100)}, Kind::network,
         "Download abgebrochen: pack/f3.pck: "},
        {"the signed size announced, body too long", ScriptReply{.announcedLength = 40000, .body = body + "xyz"},
         Kind::network, "Download abgebrochen: pack/f3.pck: "},
        {"no length, body too short", ScriptReply{.framing = Framing::chunked, .body = body.substr(0, 39000)},
         Kind::network, "Download ist unvollständig: pack/f3.pck"},
        {"no length, body too long", ScriptReply{.framing = Framing::chunked, .body = body + "xyz"},
         Kind::integrity, "Download überschreitet die signierte Größe: pack/f3.pck"},
        {"server error", ScriptReply{.status = 503, .body = "busy"}, Kind::network,
         "Update-Server meldet einen unerwarteten Status (503)"},
    };
    for (const BadStream& c : cases) {
        TempDir work;
        Batch b = Batch::alike(8, body, work.path());
        std::atomic<bool> firstBatch{true};
        ScriptServer server(
            [&](const ScriptRequest& r) {
                if (firstBatch && Batch::indexOf(r.target) == 3) return c.bad;
                return ScriptReply{.body = body};
            },
            ScriptProtocol::h2);
        ScopedEnv trust("SSL_CERT_FILE", server.caFile());
        HttpFeed feed = feedFor(server.baseUrl(), FeedTimeouts{.headers = 700ms, .idle = 700ms});
        std::set<size_t> finished;
        const auto note = [&](size_t k, const FileDigest&) -> Status {
            finished.insert(k);
            return {};
        };

        Status s = feed.DownloadAll(1, b.jobs, {}, note);
        ASSERT_FALSE(s.has_value()) << c.what;
        EXPECT_EQ(s.error().kind, c.kind) << c.what;
        EXPECT_EQ(s.error().msg.rfind(c.msg, 0), 0u) << c.what << ": " << s.error().msg;
        EXPECT_EQ(finished.count(3), 0u) << c.what;
        if (c.othersFinish) {
            EXPECT_EQ(finished, (std::set<size_t>{0, 1, 2, 4, 5, 6, 7})) << c.what;
        }

        // The caller removes what a failed batch left; the next attempt starts afresh.
        firstBatch = false;
        for (const auto& j : b.jobs) ::unlink(j.dest.c_str());
        finished.clear();
        Status again = feed.DownloadAll(1, b.jobs, {}, note);
        ASSERT_TRUE(again.has_value()) << c.what << ": " << again.error().msg;
        for (const auto& j : b.jobs) EXPECT_EQ(testing::readFile(j.dest), body) << c.what << ": " << j.dest;
        for (const auto& r : server.requests()) EXPECT_EQ(r.protocol, "HTTP/2") << c.what;
    }
}

TEST(DownloadAll, ARefusedFileEndsTheBatchAndTheRestIsNotAskedFor) {
    TempDir work;
    Batch b(std::vector<size_t>(400, 5000), work.path());
    std::mutex mu;
    std::set<size_t> asked;
    ScriptServer server([&](const ScriptRequest& r) {
        const size_t k = Batch::indexOf(r.target);
        {
            std::lock_guard<std::mutex> lock(mu);
            asked.insert(k);
        }
        // Slow enough that the refusal comes long before the batch could be through.
        std::this_thread::sleep_for(5ms);
        return ScriptReply{.body = b.bodies[k]};
    });
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    HttpFeed feed = feedFor(server.baseUrl());

    Status s = feed.DownloadAll(1, b.jobs, {}, [&](size_t k, const FileDigest&) -> Status {
        if (k == 2) return errf(Kind::integrity, "Dateiprüfung fehlgeschlagen: " + b.files[k].Path);
        return {};
    });
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().msg, "Dateiprüfung fehlgeschlagen: pack/f2.pck");
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_LT(asked.size(), b.files.size());
}

// Two files go wrong, the later one first: the batch names the first in order, and every file
// before it still arrives and is handed over.
TEST(DownloadAllHttp2, OfTwoFailuresTheFirstInOrderIsReturned) {
    TempDir work;
    Batch b(std::vector<size_t>(8, 30000), work.path());
    ScriptServer server(
        [&](const ScriptRequest& r) {
            const size_t k = Batch::indexOf(r.target);
            return ScriptReply{.body = b.bodies[k], .delay = k == 1 ? 300ms : 0ms};
        },
        ScriptProtocol::h2);
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    HttpFeed feed = feedFor(server.baseUrl());
    std::vector<size_t> handed;

    Status s = feed.DownloadAll(1, b.jobs, {}, [&](size_t k, const FileDigest&) -> Status {
        handed.push_back(k);
        if (k == 1 || k == 5) return errf(Kind::integrity, "Dateiprüfung fehlgeschlagen: " + b.files[k].Path);
        return {};
    });
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().msg, "Dateiprüfung fehlgeschlagen: pack/f1.pck");
    // The later refusal did come first; the one before both was still handed over.
    ASSERT_NE(std::find(handed.begin(), handed.end(), 5), handed.end());
    EXPECT_LT(std::find(handed.begin(), handed.end(), 5) - handed.begin(),
              std::find(handed.begin(), handed.end(), 1) - handed.begin());
    EXPECT_NE(std::find(handed.begin(), handed.end(), 0), handed.end());
}

TEST(DownloadAll, APathOutsideTheClientLayoutIsNeverRequested) {
    TempDir work;
    Batch b(std::vector<size_t>(3, 10), work.path());
    b.files[1].Path = "../etc/passwd";
    ScriptServer server([&](const ScriptRequest&) { return ScriptReply{.body = std::string(10, 'x')}; });
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    HttpFeed feed = feedFor(server.baseUrl());

    Status s = feed.DownloadAll(1, b.jobs, {}, {});
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(server.requests().empty());
    for (const auto& j : b.jobs) EXPECT_FALSE(testing::exists(j.dest));
}

}  // namespace
}  // namespace varnok
