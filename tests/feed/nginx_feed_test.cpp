// The feed against a real nginx over HTTPS with HTTP/2 on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "helpers.h"
#include "support/nginx.h"
#include "support/tempdir.h"
#include "feed/feed.h"
#include "trust/release.h"

namespace varnok {
namespace {

using testing::AccessEntry;
using testing::Nginx;
using testing::patternBytes;
using testing::ScopedEnv;
using testing::TempDir;

// The fixture starts one nginx per test over an initially empty document root, and points
// SSL_CERT_FILE at that server's CA file so that the feed can verify its certificate. Tests
// publish files first or later, as nginx reads them per request, and then make their feed in the
// test body, when the variable is already set.
class NginxFeedTest : public ::testing::Test {
protected:
    NginxFeedTest() : server(docroot.path()), trust("SSL_CERT_FILE", server.caFile()) {}

    HttpFeed newFeed() {
        Result<HttpFeed> f = NewHttpFeed(server.baseUrl());
        // ASSERT macros return void and cannot be used in a function with a result, so a failure
        // is thrown and gtest reports it as a failed test.
        if (!f) throw std::runtime_error(f.error().msg);
        return std::move(*f);
    }

    void publish(const std::string& rel, const std::string& content) { testing::writeFile(docroot / rel, content); }

    // Access log entries whose request line names this path, once the log has `total` lines.
    std::vector<AccessEntry> requestsFor(const std::string& urlPath, size_t total) {
        std::vector<AccessEntry> out;
        for (auto& e : server.accessEntries(total)) {
            // The spaces on both sides make this match the whole request target:
            // "/manifest.bundle" is found in "GET /manifest.bundle HTTP/2.0" but not inside a
            // longer path.
            if (e.request.find(" " + urlPath + " ") != std::string::npos) out.push_back(e);
        }
        return out;
    }

    // Declaration order matters here: server is built from docroot's path and trust from server's
    // CA file. Destruction runs backwards, so the environment is restored first and the folders
    // outlive nginx.
    TempDir docroot;
    TempDir work;
    Nginx server;
    ScopedEnv trust;
};

TEST_F(NginxFeedTest, ManifestAndSmallDocumentsArriveWholeOverHttp2) {
    const std::string manifest = patternBytes(70000, 1);
    const std::string directory = patternBytes(4000, 2);
    publish("manifest.bundle", manifest);
    publish("xplat/xplat.bundle", directory);
    HttpFeed feed = newFeed();

    Result<std::string> m = feed.Manifest();
    ASSERT_TRUE(m.has_value()) << m.error().msg;
    EXPECT_EQ(*m, manifest);

    // The result has two layers: the outer one tells whether the request failed, the inner one
    // whether the document exists. Both must be checked before the text is read.
    Result<std::optional<std::string>> d = feed.Bytes("xplat/xplat.bundle", 65536);
    ASSERT_TRUE(d.has_value()) << d.error().msg;
    ASSERT_TRUE(d->has_value());
    EXPECT_EQ(**d, directory);

    // Three lines are awaited: the server's start-up probe and the two requests above. The total
    // counts the whole log, not just the lines for this path.
    auto log = requestsFor("/manifest.bundle", 3);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].request, "GET /manifest.bundle HTTP/2.0");
    EXPECT_EQ(log[0].status, 200);
}

TEST_F(NginxFeedTest, MissingDocuments) {
    HttpFeed feed = newFeed();

    // A missing package directory is no error: there is simply nothing on offer.
    Result<std::optional<std::string>> d = feed.Bytes("xplat/xplat.bundle", 65536);
    ASSERT_TRUE(d.has_value()) << d.error().msg;
    EXPECT_FALSE(d->has_value());

    // A missing manifest is.
    Result<std::string> m = feed.Manifest();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind, Kind::network);
    EXPECT_EQ(m.error().msg, "Update-Server meldet einen unerwarteten Status (404)");

    const std::string dest = work / "x.pck";
    // The package path that answered 404 as an empty optional through Bytes has no such reading
    // for a download: there the same status is an error.
    Status s = testing::downloadTo(feed, "xplat/none.tar.xz", 10, dest, {});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().msg, "Update-Server meldet einen unerwarteten Status (404)");
    EXPECT_FALSE(testing::exists(dest)) << "no file may be created for a failed request";
}

struct LimitCase {
    const char* what;
    int64_t bytes;
    int64_t max;  // 0: the manifest's own limit
    bool ok;
    Kind kind;
    const char* msg;
};

// Readable test names: gtest would otherwise print the raw bytes of the case.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.what; }

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class NginxLimitTest : public NginxFeedTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(NginxLimitTest, DocumentsAreBoundedBySize) {
    const LimitCase& c = GetParam();
    const std::string body = patternBytes(static_cast<size_t>(c.bytes), 3);
    HttpFeed feed = newFeed();
    std::optional<UpdErr> err;
    std::string got;
    if (c.max == 0) {
        publish("manifest.bundle", body);
        Result<std::string> r = feed.Manifest();
        if (r) got = *r; else err = r.error();
    } else {
        publish("xplat/xplat.bundle", body);
        Result<std::optional<std::string>> r = feed.Bytes("xplat/xplat.bundle", c.max);
        // The placeholder keeps an absent document apart from an empty one. With "" instead, the
        // "empty document" case would also pass if the feed reported nothing on offer.
        if (r) got = r->value_or("<none>"); else err = r.error();
    }
    if (c.ok) {
        ASSERT_FALSE(err) << err->msg;
        EXPECT_EQ(got, body);
    } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err->kind, c.kind);
        EXPECT_EQ(err->msg, c.msg);
    }
}

// Limits are inclusive, and each is tried at its exact value and one byte above: 2097152 bytes
// pass for the manifest and 2097153 do not, 65536 pass for the document and 65537 do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, NginxLimitTest,
    ::testing::Values(LimitCase{"manifest at the limit", 2097152, 0, true, Kind::none, ""},
                      LimitCase{"manifest one byte over", 2097153, 0, false, Kind::integrity, "Updateverzeichnis zu groß"},
                      LimitCase{"document at its limit", 65536, 65536, true, Kind::none, ""},
                      LimitCase{"document one byte over", 65537, 65536, false, Kind::integrity,
                                "Datei zu groß: xplat/xplat.bundle"},
                      LimitCase{"empty document", 0, 16, true, Kind::none, ""}),
    [](const auto& c) {
        std::string n = c.param.what;
        // Test names may hold only letters, digits and underscores, so "manifest at the limit"
        // becomes manifest_at_the_limit. The cast is needed because isalnum is undefined for
        // negative char values.
        for (char& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(NginxFeedTest, DownloadStreamsAReleaseFileToDiskInChunks) {
    const int64_t size = 5 * 1048576 + 4321;  // several MiB, not a whole number of chunks
    const std::string content = patternBytes(static_cast<size_t>(size), 4);
    publish("releases/57/files/pack/root.pck", content);
    HttpFeed feed = newFeed();

    std::vector<int64_t> reports;
    const std::string dest = work / "new-0";
    // The digest is a row of letters, not the hash of the content, yet the download is expected to
    // succeed: comparing the digest is left to the caller of Download.
    ReleaseFile file{"pack/root.pck", size, std::string(64, 'a'), "replace"};
    Status s = feed.Download(57, file, dest, [&](int64_t n) { reports.push_back(n); });
    ASSERT_TRUE(s.has_value()) << s.error().msg;

    EXPECT_EQ(testing::readFile(dest), content);
    struct stat st{};
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    // The file is created with mode 0644 less the process umask, so a umask of 077 would leave
    // 0600. Reading the umask here keeps the test independent of the environment it runs in.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~testing::currentUmask());

    // One report after every full 128 KiB chunk, and one for the rest.
    ASSERT_EQ(reports.size(), static_cast<size_t>((size + 131071) / 131072));
    // Reports are running totals, not chunk sizes. The size is 5247201 bytes, which gives 40 full
    // chunks ending at 5242880 and a 41st report for the remaining 4321 bytes.
    for (size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_EQ(reports[i], static_cast<int64_t>(i + 1) * 131072);
    EXPECT_EQ(reports.back(), size);

    auto log = requestsFor("/releases/57/files/pack/root.pck", 2);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 200);
}

// A size of zero still has to leave a file behind, because the release lists it. No byte arrives,
// so the callback must stay silent, and a caller cannot rely on a final report to learn that a
// file is done.
TEST_F(NginxFeedTest, EmptyFileIsCreatedWithoutProgress) {
    publish("releases/3/files/bgm/silence.mp3", "");
    HttpFeed feed = newFeed();
    int reports = 0;
    const std::string dest = work / "new-1";
    Status s = feed.Download(3, ReleaseFile{"bgm/silence.mp3", 0, std::string(64, '0'), "replace"}, dest,
                             [&](int64_t) { ++reports; });
    ASSERT_TRUE(s.has_value()) << s.error().msg;
    ASSERT_TRUE(testing::exists(dest));
    EXPECT_EQ(testing::readFile(dest), "");
    EXPECT_EQ(reports, 0);
}

TEST_F(NginxFeedTest, RequestsOfOneFeedShareOneConnection) {
    publish("manifest.bundle", patternBytes(3000, 5));
    publish("xplat/xplat.bundle", patternBytes(2000, 6));
    for (uint64_t i = 0; i < 6; ++i) {
        publish("releases/9/files/pack/p" + std::to_string(i) + ".pck", patternBytes(300000, 10 + i));
    }
    HttpFeed feed = newFeed();
    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(feed.Manifest().has_value());
        ASSERT_TRUE(feed.Bytes("xplat/xplat.bundle", 65536).has_value());
        // The error body of a 404 must be dealt with in a way that leaves the connection usable,
        // or the following downloads would open a new one.
        ASSERT_TRUE(feed.Bytes("xplat/absent.bundle", 65536).has_value());  // a 404 on the way
        for (int i = 0; i < 6; ++i) {
            const std::string path = "pack/p" + std::to_string(i) + ".pck";
            Status s = feed.Download(9, ReleaseFile{path, 300000, std::string(64, 'b'), "replace"},
                                     work / ("r" + std::to_string(round) + "-" + std::to_string(i)), {});
            ASSERT_TRUE(s.has_value()) << s.error().msg;
        }
    }

    std::set<long> connections;
    long lastCount = 0;
    size_t ours = 0;
    // The count is one probe plus four rounds of nine requests: the manifest, two Bytes calls and
    // six downloads, 37 lines in all.
    for (const AccessEntry& e : server.accessEntries(1 + 4 * 9)) {
        if (e.request == "GET / HTTP/2.0") continue;  // the start-up probe of the server script
        ++ours;
        connections.insert(e.connection);
        // The requests run one after another, so the per-connection counter must rise from line to
        // line; a fresh connection would start it again and fail here as well.
        EXPECT_GT(e.requests, lastCount) << e.request;
        lastCount = e.requests;
    }
    EXPECT_EQ(ours, 4u * 9u);
    EXPECT_EQ(connections.size(), 1u) << "every request should reuse the first connection";
}

// A bare "#" would start a fragment, which is not sent to the server, so the request would be cut
// off before "2.tar.xz". The log check below looks for %23 and %20 on the wire.
TEST_F(NginxFeedTest, PackagePathIsRequestedPercentEncoded) {
    const std::string content = patternBytes(200000, 7);
    publish("xplat/Varnok QX3 #2.tar.xz", content);
    HttpFeed feed = newFeed();
    const std::string dest = work / "pkg.part";
    std::vector<int64_t> reports;
    Status s = testing::downloadTo(feed, "xplat/Varnok QX3 #2.tar.xz", 200000, dest, [&](int64_t n) { reports.push_back(n); });
    ASSERT_TRUE(s.has_value()) << s.error().msg;
    EXPECT_EQ(testing::readFile(dest), content);
    EXPECT_EQ(reports, (std::vector<int64_t>{131072, 200000}));
    auto log = requestsFor("/xplat/Varnok%20QX3%20%232.tar.xz", 2);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 200);
}

// The body has 1000 bytes and the signed size is tried one below and one above it, so a check in
// one direction alone would not pass. Failing on the announced length spares the caller a partial
// file to clean up.
TEST_F(NginxFeedTest, AnnouncedLengthOtherThanTheSignedSizeFailsBeforeCreatingDest) {
    publish("releases/4/files/pack/a.pck", patternBytes(1000, 8));
    HttpFeed feed = newFeed();
    for (int64_t signedSize : {999, 1001}) {
        const std::string dest = work / ("a-" + std::to_string(signedSize));
        Status s = feed.Download(4, ReleaseFile{"pack/a.pck", signedSize, std::string(64, 'c'), "replace"}, dest, {});
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind, Kind::integrity);
        EXPECT_EQ(s.error().msg, "Downloadgröße stimmt nicht: pack/a.pck");
        EXPECT_FALSE(testing::exists(dest));
    }
}

TEST_F(NginxFeedTest, ExistingDestIsNeverTouched) {
    publish("releases/5/files/pack/a.pck", patternBytes(1000, 9));
    HttpFeed feed = newFeed();
    const ReleaseFile file{"pack/a.pck", 1000, std::string(64, 'd'), "replace"};

    const std::string plain = work / "plain";
    testing::writeFile(plain, "mine");
    // A link in place of dest must not lead the write elsewhere either.
    const std::string target = work / "target";
    testing::writeFile(target, "theirs");
    const std::string link = work / "link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    // Both the plain file and the link must give the same "file exists" error, so the link itself
    // counts as existing and is not followed. The contents are read back afterwards because the
    // error alone would not show that nothing was written.
    for (const std::string& dest : {plain, link}) {
        Status s = feed.Download(5, file, dest, {});
        ASSERT_FALSE(s.has_value()) << dest;
        EXPECT_EQ(s.error().msg, "open " + dest + ": file exists");
        EXPECT_EQ(s.error().effectiveKind(), Kind::other);
    }
    EXPECT_EQ(testing::readFile(plain), "mine");
    EXPECT_EQ(testing::readFile(target), "theirs");
}

TEST_F(NginxFeedTest, PathsOutsideTheClientLayoutAreNeverRequested) {
    HttpFeed feed = newFeed();
    struct Case {
        std::string path;
        std::string msg;
    };
    // The first two paths are malformed, one by its parent step and one by its space; the third is
    // well formed but not part of the permitted client files, hence its different message.
    const std::vector<Case> cases = {
        {"../manifest.bundle", "unzulässiger Dateipfad: \"../manifest.bundle\""},
        {"pack/x y.pck", "unzulässiger Dateipfad: \"pack/x y.pck\""},
        {"config/other.cfg", "Datei gehört nicht zum erlaubten Clientumfang: \"config/other.cfg\""},
    };
    for (const Case& c : cases) {
        Status s = feed.Download(1, ReleaseFile{c.path, 1, std::string(64, 'e'), "replace"}, work / "z", {});
        ASSERT_FALSE(s.has_value()) << c.path;
        EXPECT_EQ(s.error().kind, Kind::integrity);
        EXPECT_EQ(s.error().msg, c.msg);
    }
    EXPECT_FALSE(testing::exists(work / "z"));
    // A request made afterwards is the only one the server sees besides its start-up probe.
    publish("releases/1/files/pack/ok.pck", "x");
    ASSERT_TRUE(feed.Download(1, ReleaseFile{"pack/ok.pck", 1, std::string(64, 'e'), "replace"}, work / "ok", {}));
    // That no request was made cannot be waited for directly. The later download supplies a second
    // line to wait for, and a request for a refused path would have been logged between it and the
    // probe.
    const auto log = server.accessEntries(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].request, "GET / HTTP/2.0");
    EXPECT_EQ(log[1].request, "GET /releases/1/files/pack/ok.pck HTTP/2.0");
}

}  // namespace
}  // namespace varnok
