// Patches: only some byte ranges of a release file fetched into a file the caller has filled with
// the rest. Over a real nginx, and against a scripted server for what a real one will not do on
// request (ignore ranges, answer other bytes, lie about the length, break the stream).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>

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
using testing::ScriptProtocol;
using testing::ScriptReply;
using testing::ScriptRequest;
using testing::ScriptServer;
using testing::TempDir;
using Range = Feed::ByteRange;

// The file as the caller prepares it for a patch: the bytes it has kept, and a filler where the
// ranges go, so that a range not written shows.
std::string withHoles(const std::string& body, const std::vector<Range>& ranges) {
    // Replacing n bytes by n fillers keeps the length and all offsets: the range {4096, 8192}
    // turns bytes 4096 to 12287 into '#' and leaves the rest in place.
    std::string s = body;
    for (const Range& r : ranges) {
        const auto at = static_cast<size_t>(r.offset), n = static_cast<size_t>(r.length);
        s.replace(at, n, std::string(n, '#'));
    }
    return s;
}

// A release of one patched file pack/big.pck and two whole ones pack/w<k>.pck.
struct PatchBatch {
    std::string big = patternBytes(1 << 20, 5);
    std::vector<std::string> whole{patternBytes(30000, 6), patternBytes(50000, 7)};
    // The ranges are given as offset and length and touch both ends of the file: a single byte at
    // 0, and the last 100 bytes from 1048476 to 1048575. Together they ask for 73829 of 1048576
    // bytes.
    std::vector<Range> ranges{{0, 1}, {4096, 8192}, {300000, 65536}, {(1 << 20) - 100, 100}};
    std::vector<ReleaseFile> files;
    std::vector<Feed::FileJob> jobs;

    explicit PatchBatch(const std::string& into) {
        files.push_back(ReleaseFile{"pack/w0.pck", int64_t(whole[0].size()), sha256Hex(whole[0]), "replace"});
        files.push_back(ReleaseFile{"pack/big.pck", int64_t(big.size()), sha256Hex(big), "replace"});
        files.push_back(ReleaseFile{"pack/w1.pck", int64_t(whole[1].size()), sha256Hex(whole[1]), "replace"});
        // The jobs keep pointers into files, so that vector must be complete before the first one
        // is taken; a later push_back could move the elements. The index k also ties job, file and
        // callback together, with the patched file at 1.
        for (size_t k = 0; k < files.size(); ++k) jobs.push_back({&files[k], into + "/new-" + std::to_string(k), {}});
        jobs[1].ranges = ranges;
        // Only the patched job finds its dest already there, filled except for the holes.
        testing::writeFile(jobs[1].dest, withHoles(big, ranges));
    }
    // A copy's jobs would still point into the files of the object it was copied from.
    PatchBatch(const PatchBatch&) = delete;
    std::string bodyOf(const std::string& target) const {
        // The leading slash is part of the match, so callers with a relative path have to put one
        // in front. Any target that is neither big.pck nor w0.pck gets the body of w1.pck.
        if (target.ends_with("/big.pck")) return big;
        return whole[target.ends_with("/w0.pck") ? 0 : 1];
    }
};

// The answer a server with range support gives to "bytes=a-b".
ScriptReply partOf(const std::string& body, const std::string& rangeHeader) {
    const size_t dash = rangeHeader.find('-');
    // Six characters are skipped for "bytes=". The end is inclusive, which is why the length below
    // adds one: "bytes=300000-365535" gives 65536 bytes. A request without the header throws here,
    // as the start lies past the end of the string.
    const size_t a = std::stoul(rangeHeader.substr(6, dash - 6));
    const size_t b = std::stoul(rangeHeader.substr(dash + 1));
    return ScriptReply{.status = 206,
                       .headers = {{"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                                         std::to_string(body.size())}},
                       .body = body.substr(a, b - a + 1)};
}

struct Outcome {
    // All three maps are keyed by the job's index in the batch. Progress keeps just the latest
    // report for each job, so after the run it holds the final total.
    std::map<size_t, FileDigest> finished;
    std::map<size_t, UpdErr> patchFailed;
    std::map<size_t, int64_t> progress;
};

// Runs the batch as release 3 and records what the callbacks say. With withFallback false an empty
// function is passed, which tells DownloadAll that nobody will take over a failed patch, so the
// failure has to end up in the returned status.
Status runBatch(Feed& feed, const PatchBatch& b, Outcome& out, bool withFallback = true) {
    std::mutex mu;
    return feed.DownloadAll(
        3, b.jobs, [&](size_t k, int64_t got) { out.progress[k] = got; },
        [&](size_t k, const FileDigest& d) -> Status {
            out.finished[k] = d;
            return {};
        },
        withFallback ? Feed::PatchFailedFn([&](size_t k, const UpdErr& e) {
            // Several ranges of one file can fail, but the caller must hear of it once; a second
            // call would otherwise start the replacement download again.
            EXPECT_EQ(out.patchFailed.count(k), 0u) << "told twice";
            out.patchFailed.emplace(k, e);
        })
                     : Feed::PatchFailedFn());
}

TEST(PatchDownload, RangesFromNginxFillTheHolesBesideWholeFiles) {
    TempDir docroot, work;
    PatchBatch b(work.path());
    for (const auto& f : b.files) {
        testing::writeFile(docroot / ("releases/3/files/" + f.Path), b.bodyOf("/" + f.Path));
    }
    testing::Nginx server(docroot.path());
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    HttpFeed feed = feedFor(server.baseUrl());
    Outcome out;

    Status s = runBatch(feed, b, out);
    ASSERT_TRUE(s.has_value()) << s.error().msg;
    EXPECT_TRUE(out.patchFailed.empty());
    ASSERT_EQ(out.finished.size(), 3u);
    EXPECT_TRUE(testing::readFile(b.jobs[1].dest) == b.big);
    EXPECT_EQ(out.finished[1].size, -1);  // the caller checks an assembled file itself
    EXPECT_EQ(out.finished[0].sha256, b.files[0].SHA256);
    EXPECT_TRUE(testing::readFile(b.jobs[2].dest) == b.whole[1]);
    int64_t fetched = 0;
    for (const Range& r : b.ranges) fetched += r.length;
    // Progress for a patched file counts fetched bytes only, 73829 here, and not the size of the
    // assembled file.
    EXPECT_EQ(out.progress[1], fetched);

    // Only the ranges crossed the wire for the patched file, all on the one connection.
    int64_t sent = 0;
    std::set<long> conns;
    for (const auto& e : server.accessEntries(6)) {
        if (e.request.find("/releases/3/") == std::string::npos) continue;
        conns.insert(e.connection);
        if (e.request.find("big.pck") == std::string::npos) continue;
        EXPECT_EQ(e.status, 206) << e.request;
        sent += e.bytes;
    }
    // Equality also rules out a multipart answer, whose part headers would add to the bytes sent.
    EXPECT_EQ(sent, fetched);
    EXPECT_EQ(conns.size(), 1u);
}

struct LyingServer {
    const char* what;
    std::function<ScriptReply(const PatchBatch&, const ScriptRequest&)> reply;  // for the patched file
    Kind kind;
    const char* msg;  // the start of the message
};

TEST(PatchDownload, AServerThatDoesNotAnswerTheRangeFailsOnlyThePatch) {
    // Keeps the length right and moves the start to 1: the 65536 bytes are labelled "bytes
    // 1-65536/1048576". A client that compared lengths alone would write them at the wrong place.
    const auto shifted = [](const PatchBatch& b, const ScriptRequest& r) {
        ScriptReply p = partOf(b.big, r.header("range"));
        p.headers[0].second = "bytes 1-" + std::to_string(p.body.size()) + "/" + std::to_string(b.big.size());
        return p;
    };
    const std::vector<LyingServer> cases = {
        {"ignores ranges: the whole file with 200",
         [](const PatchBatch& b, const ScriptRequest&) { return ScriptReply{.body = b.big}; }, Kind::network,
         "Update-Server liefert keine Teilbereiche: pack/big.pck"},
        {"answers other bytes", shifted, Kind::integrity, "Teilbereich stimmt nicht: pack/big.pck"},
        {"names another file size",
         [](const PatchBatch& b, const ScriptRequest& r) {
             ScriptReply p = partOf(b.big, r.header("range"));
             // The total 1048576 becomes 1048579 while the range itself stays right, as if the
             // server held another version of the file.
             p.headers[0].second.back() = '9';
             return p;
         },
         Kind::integrity, "Teilbereich stimmt nicht: pack/big.pck"},
        {"no Content-Range",
         [](const PatchBatch& b, const ScriptRequest& r) {
             ScriptReply p = partOf(b.big, r.header("range"));
             p.headers.clear();
             return p;
         },
         Kind::integrity, "Teilbereich stimmt nicht: pack/big.pck"},
        {"announces a longer body",
         [](const PatchBatch& b, const ScriptRequest& r) {
             ScriptReply p = partOf(b.big, r.header("range"));
             // Here Content-Range is correct and the announced length contradicts it, 65537
             // against 65536, so the answer can be refused before its body is read.
             p.announcedLength = int64_t(p.body.size()) + 1;
             return p;
         },
         Kind::integrity, "Teilbereich stimmt nicht: pack/big.pck"},
        {"sends more than asked without a length",
         [](const PatchBatch& b, const ScriptRequest& r) {
             ScriptReply p = partOf(b.big, r.header("range"));
             // Chunked framing announces no length, so the three extra bytes show only while the
             // body arrives. The client has to count and stop at the asked length, or it would
             // overwrite kept bytes behind the range.
             p.framing = ScriptReply::Framing::chunked;
             p.body += "xyz";
             return p;
         },
         Kind::integrity, "Teilbereich überschreitet die angefragte Länge: pack/big.pck"},
        {"cut short",
         [](const PatchBatch& b, const ScriptRequest& r) {
             ScriptReply p = partOf(b.big, r.header("range"));
             // One byte is missing but the chunked body ends properly, so the transport reports no
             // error and the shortfall is found only by counting.
             p.framing = ScriptReply::Framing::chunked;
             p.body.pop_back();
             return p;
         },
         Kind::network, "Download ist unvollständig: pack/big.pck"},
        {"range not satisfiable",
         [](const PatchBatch&, const ScriptRequest&) { return ScriptReply{.status = 416, .body = "no"}; },
         Kind::network, "Update-Server meldet einen unerwarteten Status (416)"},
        {"breaks off mid-body",
         [](const PatchBatch& b, const ScriptRequest& r) {
             ScriptReply p = partOf(b.big, r.header("range"));
             // The length is announced before the body is halved, since it is taken from the body:
             // 65536 bytes promised, 32768 sent, then the stream is reset.
             p.announcedLength = int64_t(p.body.size());
             p.body.resize(p.body.size() / 2);
             p.resetCode = 0x2;
             return p;
         },
         Kind::network, "Download abgebrochen: pack/big.pck: "},
        {"stalls mid-body",
         [](const PatchBatch& b, const ScriptRequest& r) {
             ScriptReply p = partOf(b.big, r.header("range"));
             p.announcedLength = int64_t(p.body.size());
             p.body.resize(p.body.size() / 2);
             // The same half body, but the connection stays open and silent, so only the client's
             // idle timeout can end it.
             p.stall = true;
             return p;
         },
         Kind::network, "Download abgebrochen: pack/big.pck: idle timeout"},
    };
    for (const LyingServer& c : cases) {
        // Every case runs over both protocols, because lengths, body ends and aborts are signalled
        // differently in each, while the error reported must be the same.
        for (ScriptProtocol protocol : {ScriptProtocol::h2, ScriptProtocol::https}) {
            const std::string what = std::string(c.what) + (protocol == ScriptProtocol::h2 ? " (h2)" : " (http/1.1)");
            TempDir work;
            PatchBatch b(work.path());
            ScriptServer server(
                [&](const ScriptRequest& r) {
                    // Only the largest range lies: the file's other ranges are answered well.
                    if (r.target.ends_with("/big.pck")) {
                        return r.header("range") == "bytes=300000-365535" ? c.reply(b, r)
                                                                          : partOf(b.big, r.header("range"));
                    }
                    return ScriptReply{.body = b.bodyOf(r.target)};
                },
                protocol);
            ScopedEnv trust("SSL_CERT_FILE", server.caFile());
            // The short timeouts keep the stalling case brief. The feed is made after the CA
            // variable is set.
            HttpFeed feed = feedFor(server.baseUrl(), FeedTimeouts{.headers = 700ms, .idle = 700ms});
            Outcome out;

            Status s = runBatch(feed, b, out);
            // The batch as a whole succeeds, because the failed patch was handed to the callback
            // and thereby became the caller's task.
            ASSERT_TRUE(s.has_value()) << what << ": " << s.error().msg;
            ASSERT_EQ(out.patchFailed.count(1), 1u) << what;
            EXPECT_EQ(out.patchFailed.at(1).kind, c.kind) << what;
            // Only the start of the message is compared, as an aborted download appends the
            // transport's own text after the path.
            EXPECT_EQ(out.patchFailed.at(1).msg.rfind(c.msg, 0), 0u) << what << ": " << out.patchFailed.at(1).msg;
            EXPECT_EQ(out.finished.count(1), 0u) << what;
            // The whole files of the batch are not touched by the patch's failure.
            EXPECT_TRUE(testing::readFile(b.jobs[0].dest) == b.whole[0]) << what;
            EXPECT_TRUE(testing::readFile(b.jobs[2].dest) == b.whole[1]) << what;
            // Nothing beyond the asked bytes was written into the caller's file.
            const std::string got = testing::readFile(b.jobs[1].dest);
            // An unchanged size shows that the file was neither cut nor extended, though some
            // holes may still contain fillers after the failure.
            EXPECT_EQ(got.size(), b.big.size()) << what;
            const size_t from = 400000, to = (1 << 20) - 100;  // between the lying range and the last one
            EXPECT_TRUE(got.substr(from, to - from) == b.big.substr(from, to - from)) << what;
            // The feed must not fetch the whole patched file on its own after a failure; that
            // decision belongs to the caller, so each request for it still carries a range.
            for (const auto& r : server.requests()) {
                if (r.target.ends_with("/big.pck")) {
                    EXPECT_FALSE(r.header("range").empty()) << what;
                }
            }
        }
    }
}

TEST(PatchDownload, WithoutAFallbackAFailedPatchFailsTheBatch) {
    TempDir work;
    PatchBatch b(work.path());
    // This server answers every request with the complete body and ignores ranges, so the two
    // whole files could succeed and the patch alone brings the batch down.
    ScriptServer server([&](const ScriptRequest& r) { return ScriptReply{.body = b.bodyOf(r.target)}; },
                        ScriptProtocol::h2);
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    HttpFeed feed = feedFor(server.baseUrl());
    Outcome out;

    Status s = runBatch(feed, b, out, false);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().msg, "Update-Server liefert keine Teilbereiche: pack/big.pck");
    EXPECT_EQ(out.finished.count(1), 0u);
}

TEST(FeedDocuments, FetchedSideBySideEachWithItsOwnOutcome) {
    ScriptServer server(
        [&](const ScriptRequest& r) {
            // The delay lets the later documents finish before the first one, so the checks below
            // show that results follow the order of the paths asked for and not the order of
            // arrival.
            if (r.target.ends_with("/a")) return ScriptReply{.body = "first", .delay = 200ms};
            if (r.target.ends_with("/b")) return ScriptReply{.status = 404, .body = "gone"};
            // Eleven bytes against the limit of 10 passed to Documents: this entry fails with an
            // integrity error, while the missing and the oversized document leave their neighbours
            // unharmed.
            if (r.target.ends_with("/c")) return ScriptReply{.body = std::string(11, 'c')};
            return ScriptReply{.body = "third"};
        },
        ScriptProtocol::h2);
    ScopedEnv trust("SSL_CERT_FILE", server.caFile());
    HttpFeed feed = feedFor(server.baseUrl());

    const auto got = feed.Documents({"docs/a", "docs/b", "docs/c", "docs/d"}, 10);
    ASSERT_EQ(got.size(), 4u);
    ASSERT_TRUE(got[0].has_value()) << got[0].error().msg;
    EXPECT_EQ(*got[0], "first");
    ASSERT_FALSE(got[1].has_value());
    EXPECT_EQ(got[1].error().msg, "Update-Server meldet einen unerwarteten Status (404)");
    ASSERT_FALSE(got[2].has_value());
    EXPECT_EQ(got[2].error().kind, Kind::integrity);
    ASSERT_TRUE(got[3].has_value());
    EXPECT_EQ(*got[3], "third");
    // Fetching side by side must not cost extra connections: over HTTP/2 the four requests are
    // streams of a single one.
    EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace varnok
