// The xplat-* commands as a launcher or a user runs them: the built program against a real nginx
// serving a feed that varnok-publish signed with the development key.
#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "support/nginx.h"
#include "support/script_server.h"
#include "support/tempdir.h"
#include "texts/texts.h"

namespace varnok {
namespace {

using testing::TempDir;
using testing::exists;
using testing::readFile;
using testing::runBin;
using testing::writeFile;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Runs the built varnok-update as a child process and judges it from outside, by exit code,
// stdout, stderr, files left in the state folder and requests in the server's log. In the
// XplatCommand tests, publish() signs a directory into the folder nginx serves, then run() starts
// a command against that server with a state folder that lasts for the whole test. Because the
// accepted directory stays in that state, a test that publishes again needs a higher serial unless
// it wants a refusal. The server-answer tests replace nginx with a scripted server, and the
// xplat-verify tests use no server.
constexpr const char* kLinux = "linux-x86_64";

// A final newline adds no empty entry: "a\nb\n" and "a\nb" both give two lines, and empty output
// gives none. Tests that count lines rely on this.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Repeatable bytes, so two calls with the same arguments agree. Neighbouring seeds give nearly
// equal data: seeds 1 and 2 differ only where the extra 1 carries into bit 13, which happens once
// in each run of 8192 indexes. For 300000 bytes that is at least 36 differing bytes, but a much
// shorter string could come out identical.
std::string content(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
    return s;
}

// Must match the names varnok-publish gives the files, for example
// VarnokQX3-linux-x86_64-1.3.0.tar.xz. The tests use it to find packages both in the feed and on
// disk.
std::string pkgName(const std::string& platform, const std::string& version) {
    return "VarnokQX3-" + platform + "-" + version + (platform == "macos" ? ".dmg" : ".tar.xz");
}

// The defaults describe a package that counts as an update, since 1.3.0 is above the program's own
// 0.2.7. The size of 300000 is repeated as a literal in the expected JSON of several tests, so
// change them together.
struct Pkg {
    std::string platform = kLinux;
    std::string version = "1.3.0";
    std::string minSystem = "2.17";
    std::string bytes = content(300000, 1);
};

class XplatCommand : public ::testing::Test {
protected:
    // The state folder has to exist before xplatDir() is used, because fs::canonical throws on a
    // missing path.
    void SetUp() override {
        fs::create_directories(feed());
        fs::create_directories(state());
        server = std::make_unique<testing::Nginx>(feed());
    }

    std::string feed() const { return t / "feed"; }
    std::string state() const { return t / "state"; }
    // Resolved through fs::canonical because the tests compare it with paths the program prints,
    // and a symlink in the temporary folder's path would otherwise make them differ.
    std::string xplatDir() const { return fs::canonical(state()).string() + "/xplat"; }
    // Where xplat-fetch puts the package when no --out is given. It is also the one folder the
    // cleanup works in.
    std::string ownDir() const { return xplatDir() + "/download"; }

    // Signs a directory into folder/xplat (the served feed unless told otherwise).
    void publish(int64_t serial, const std::string& minXplat, const std::vector<Pkg>& pkgs, std::string folder = "") {
        // A different folder yields a correctly signed directory that the server does not offer
        // until a test copies it over.
        if (folder.empty()) folder = feed();
        // Signed with the development key, so the checks in these tests pass only in a program
        // that accepts that key.
        std::vector<std::string> args{"xplat", "--key", testing::sourcePath("keys/dev-private.pem"), "--serial",
                                      std::to_string(serial), "--min-xplat", minXplat, "--out", folder};
        for (size_t i = 0; i < pkgs.size(); ++i) {
            // Serial and index keep the source files of several calls apart, for example src3-0
            // and src4-0.
            const std::string src = t / ("src" + std::to_string(serial) + "-" + std::to_string(i));
            writeFile(src, pkgs[i].bytes);
            args.push_back("--package");
            // Gives the form platform=file:version:minSystem, for example
            // linux-x86_64=/tmp/x/src7-0:1.3.0:2.17.
            args.push_back(pkgs[i].platform + "=" + src + ":" + pkgs[i].version + ":" + pkgs[i].minSystem);
        }
        const RunResult r = runBin("varnok-publish", args);
        // ASSERT leaves only this function. The calling test carries on after a failed publish, so
        // its later failures may just be a consequence of this one.
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    RunResult run(const std::string& command, std::vector<std::string> extra, const std::string& platform = kLinux) {
        std::vector<std::string> args{command, "--state", state(), "--platform", platform, "--feed", server->baseUrl()};
        // The extra arguments come last so that a test can override a default: with a flag given
        // twice, the later value counts. CommonStartRefusals depends on this for --platform,
        // --state and --feed.
        args.insert(args.end(), extra.begin(), extra.end());
        RunOptions o;
        // Set for the child process only, so it accepts the test server's certificate while the
        // environment of the test process stays as it was.
        o.env["SSL_CERT_FILE"] = server->caFile();
        return runBin("varnok-update", args, o);
    }

    // Requests for one feed path in the server's log.
    int requestsFor(const std::string& path, size_t atLeastEntries) const {
        // atLeastEntries refers to the log as a whole and not to this path. Two fetches that load
        // the package once make three entries, so both counts in that test pass 3.
        int n = 0;
        for (const auto& e : server->accessEntries(atLeastEntries)) {
            // The slash in front and the space behind make this an exact match on the request
            // line, so a longer path that merely contains this one is not counted.
            if (e.request.find(" /" + path + " ") != std::string::npos) ++n;
        }
        return n;
    }

    TempDir t;
    std::unique_ptr<testing::Nginx> server;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. With no output it
// returns a null value, with several lines the last one, and the failure is recorded either way.
// Text that is not JSON makes parse throw, which fails the test.
Json onlyLine(const RunResult& r) {
    const auto ls = lines(r.out);
    EXPECT_EQ(ls.size(), 1u) << r.out;
    return ls.empty() ? Json() : Json::parse(ls.back());
}

// Nothing was published, so the bundle request gets a 404. That counts as "no directory yet" and
// not as an error: the exit code is 0, available is false and no accepted copy is written.
TEST_F(XplatCommand, CheckWithoutDirectoryOnServer) {
    const RunResult r = run("xplat-check", {"--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Compared as text and not as parsed JSON, so the order of the fields is tested too. The
    // system value is the glibc version of the machine running the test.
    EXPECT_EQ(r.out, std::string(R"({"type":"xplat","available":false,"platform":"linux-x86_64","current":"0.2.7",)") +
                         R"("update":false,"required":false,"system":")" + gnu_get_libc_version() +
                         R"(","systemOk":true})" + "\n");
    EXPECT_FALSE(exists(xplatDir() + "/accepted.bundle"));
}

// The check prints its JSON line even without --json. The running 0.2.7 is below the offered
// 1.3.0, hence update, and not below the minimum 0.1.0, hence not required.
TEST_F(XplatCommand, CheckOfferedPackageInFieldOrder) {
    const Pkg p;
    publish(7, "0.1.0", {p});
    const RunResult r = run("xplat-check", {});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string path = "xplat/" + pkgName(kLinux, "1.3.0");
    EXPECT_EQ(r.out, std::string(R"({"type":"xplat","available":true,"platform":"linux-x86_64","current":"0.2.7",)") +
                         R"("serial":7,"minXplat":"0.1.0","offered":"1.3.0","update":true,"required":false,)" +
                         R"("system":")" + gnu_get_libc_version() + R"(","minSystem":"2.17","systemOk":true,)" +
                         R"("url":")" + server->baseUrl() + path + R"(","size":300000,"sha256":")" +
                         sha256Hex(p.bytes) + "\"}\n");
    // The accepted copy is the served file byte for byte, signature included, and not a re-encoded
    // form.
    EXPECT_EQ(readFile(xplatDir() + "/accepted.bundle"), readFile(feed() + "/xplat/xplat.bundle"));
}

// The same decisions as in the evaluation tests, but through the whole program, with the skipped
// version read from the skip-version file and the system version measured on the running machine.
TEST_F(XplatCommand, CheckDecisions) {
    struct Case {
        const char* name;
        std::string minXplat;
        std::vector<Pkg> pkgs;
        std::string skip;  // content of skip-version, if any
        Json want;         // fields that must have these values; null means absent
    };
    Pkg tooNew;
    // Higher than the glibc of any machine the test is meant for. A system that is too old only
    // clears systemOk, while update stays true.
    tooNew.minSystem = "99.0";
    Pkg mac;
    mac.platform = "macos";
    // The first case has spaces and a newline around 1.3.0, so the program must trim the file's
    // content before comparing. In the "required" case the minimum 0.3.0 is above the running
    // 0.2.7, which overrides the skip entry.
    const Case cases[] = {
        {"skipped", "0.1.0", {Pkg{}}, " 1.3.0\n",
         {{"update", false}, {"skipped", true}, {"required", false}, {"offered", "1.3.0"}}},
        {"skip names another version", "0.1.0", {Pkg{}}, "1.2.9\n", {{"update", true}, {"skipped", nullptr}}},
        {"required", "0.3.0", {Pkg{}}, "1.3.0\n",
         {{"update", true}, {"required", true}, {"skipped", nullptr}, {"minXplat", "0.3.0"}}},
        {"system too old", "0.1.0", {tooNew}, "",
         {{"update", true}, {"systemOk", false}, {"minSystem", "99.0"}, {"system", gnu_get_libc_version()}}},
        {"no entry for the platform", "0.1.0", {mac}, "",
         {{"available", true}, {"update", false}, {"note", "no package for this platform"}, {"systemOk", true},
          {"offered", nullptr}, {"url", nullptr}}},
    };
    // Counts up across the cases because they share one state folder: once serial 11 is accepted,
    // a case that published a lower one would be refused as a replay.
    int64_t serial = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(feed() + "/xplat");
        publish(++serial, c.minXplat, c.pkgs);
        // Clears what the previous case left, since an entry for 1.3.0 would otherwise hide the
        // update in a later one. fs::remove does not throw when the file is absent.
        fs::remove(xplatDir() + "/skip-version");
        if (!c.skip.empty()) writeFile(xplatDir() + "/skip-version", c.skip);
        const RunResult r = run("xplat-check", {"--json"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Json got = onlyLine(r);
        for (const auto& [key, value] : c.want.items()) {
            if (value.is_null()) {
                EXPECT_FALSE(got.contains(key)) << key << " in " << r.out;
            } else {
                // The default is null, so a missing field differs from the wanted value and fails
                // here without an exception.
                EXPECT_EQ(got.value(key, Json()), value) << key << " in " << r.out;
            }
        }
    }
}

// The signature alone cannot stop a replay, since serial 5 is signed with the same key. What
// refuses it is the comparison with the serial in accepted.bundle, and that file must stay
// unchanged or a second attempt could succeed.
TEST_F(XplatCommand, ReplayedOlderDirectoryIsRefused) {
    publish(6, "0.1.0", {Pkg{}});
    ASSERT_EQ(run("xplat-check", {}).exitCode, 0);
    const std::string accepted = readFile(xplatDir() + "/accepted.bundle");

    // An older directory, signed correctly, served in place of the current one.
    publish(5, "0.1.0", {Pkg{}}, t / "old-feed");
    // Only the bundle is exchanged. The package for 1.3.0 stays on the server, so the fetch has to
    // stop because of the directory and not because of a missing file.
    fs::copy_file(t / "old-feed/xplat/xplat.bundle", feed() + "/xplat/xplat.bundle",
                  fs::copy_options::overwrite_existing);
    for (const std::string cmd : {"xplat-check", "xplat-fetch"}) {
        const RunResult r = run(cmd, {"--json"});
        EXPECT_EQ(r.exitCode, 4) << cmd;
        const Json err = onlyLine(r);
        EXPECT_EQ(err["type"], "error");
        EXPECT_EQ(err["kind"], "integrity");
        // msg is the technical text and stays German, while user follows the chosen language,
        // which is English when --lang is not given.
        EXPECT_EQ(err["msg"], "Der Server bietet ein älteres oder widersprüchliches Paketverzeichnis an (5 < 6).");
        EXPECT_EQ(err["user"], std::string(textFor("err_integrity", "en")));
        EXPECT_NE(r.err.find("varnok-update: integrity: Der Server bietet"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(xplatDir() + "/accepted.bundle"), accepted);
    }
    EXPECT_FALSE(exists(ownDir() + "/" + pkgName(kLinux, "1.3.0")));
}

// The second round finds the target already in place, checks it against the signed directory and
// reports the same result without loading it again. The directory itself is requested in both
// rounds.
TEST_F(XplatCommand, FetchDownloadsOnceAndReusesTheVerifiedFile) {
    const Pkg p;
    publish(3, "0.1.0", {p});
    const std::string target = ownDir() + "/" + pkgName(kLinux, "1.3.0");
    const std::string pkgPath = "xplat/" + pkgName(kLinux, "1.3.0");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const RunResult r = run("xplat-fetch", {});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(onlyLine(r), (Json{{"type", "xplat-file"}, {"path", target}, {"version", "1.3.0"},
                                     {"sha256", sha256Hex(p.bytes)}}));
        EXPECT_EQ(readFile(target), p.bytes);
        EXPECT_EQ(fs::directory_iterator(ownDir())->path(), target);  // nothing else in the folder
    }
    struct stat st;
    ASSERT_EQ(stat(ownDir().c_str(), &st), 0);
    // The program's own download folder is open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Two directory requests; the package itself only the first time.
    EXPECT_EQ(requestsFor("xplat/xplat.bundle", 3), 2);
    EXPECT_EQ(requestsFor(pkgPath, 3), 1);
}

// A file that is already there is reused only if it is the signed package. Otherwise it is neither
// overwritten nor deleted, since it may belong to the user.
TEST_F(XplatCommand, FetchRefusesForeignFileUnderTheTargetName) {
    const Pkg p;
    publish(3, "0.1.0", {p});
    std::string changed = p.bytes;
    // One flipped bit with the size unchanged, so comparing sizes would not notice and the content
    // has to be hashed.
    changed[1000] ^= 0x20;
    const std::string target = ownDir() + "/" + pkgName(kLinux, "1.3.0");
    writeFile(target, changed);
    const RunResult r = run("xplat-fetch", {"--json"});
    EXPECT_EQ(r.exitCode, 2);
    const Json err = onlyLine(r);
    EXPECT_EQ(err["kind"], "other");
    EXPECT_EQ(err["msg"], "Zieldatei existiert bereits und ist nicht das signierte Paket: " + target);
    EXPECT_EQ(readFile(target), changed);
    EXPECT_EQ(requestsFor("xplat/" + pkgName(kLinux, "1.3.0"), 1), 0);
}

TEST_F(XplatCommand, FetchReportsWhyTheTargetCannotBeLookedAt) {
    // A folder that can be made, in which the package's full path is too long to look at.
    const Pkg p;
    publish(3, "0.1.0", {p});
    // Brings the folder to exactly 4080 characters. Starting from 30, twenty parts of 201 give
    // 4050, then a slash and 29 letters fill the rest. The loop ends between 3879 and 4079, so the
    // last part has at most 200 letters and no single name exceeds the usual limit of 255.
    std::string out = t / "long";
    while (out.size() < 4080 - 201) out += "/" + std::string(200, 'd');
    out += "/" + std::string(4080 - out.size() - 1, 'e');
    const std::string target = out + "/" + pkgName(kLinux, "1.3.0");
    // PATH_MAX includes the terminating null byte. With the usual 4096 the folder's 4080
    // characters fit, but a slash and the 35 characters of the package name make 4116.
    ASSERT_LT(out.size(), size_t(PATH_MAX));
    ASSERT_GE(target.size(), size_t(PATH_MAX));
    const RunResult r = run("xplat-fetch", {"--json", "--out", out});
    EXPECT_EQ(r.exitCode, 2);
    const Json err = onlyLine(r);
    EXPECT_EQ(err["kind"], "other");
    EXPECT_EQ(err["msg"], "lstat " + target + ": file name too long");
    // The folder was created before the failure, as is_empty throws for a path that does not
    // exist.
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_EQ(requestsFor("xplat/" + pkgName(kLinux, "1.3.0"), 1), 0);
}

// The size matches the directory, so only the hash taken over the loaded bytes can tell the
// difference. Without --json or --zenity the error goes to stderr and stdout stays empty.
TEST_F(XplatCommand, FetchRefusesPackageThatDiffersFromTheSignature) {
    const Pkg p;
    publish(3, "0.1.0", {p});
    // The server now holds other bytes of the same size.
    writeFile(feed() + "/xplat/" + pkgName(kLinux, "1.3.0"), content(p.bytes.size(), 2));
    const RunResult r = run("xplat-fetch", {});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.err.find("varnok-update: integrity: Das geladene Paket stimmt nicht mit der Signatur überein. "
                         "Es wurde nichts verwendet.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_empty(ownDir()));  // neither the partial file nor a target
}

// An equal version is not newer, so 0.2.7 on 0.2.7 gives nothing to fetch. The skip entry only
// silences the check: a fetch is an explicit request and goes ahead.
TEST_F(XplatCommand, FetchNeedsANewerPackageButIgnoresTheSkipEntry) {
    Pkg same;
    same.version = "0.2.7";
    publish(3, "0.1.0", {same});
    RunResult r = run("xplat-fetch", {});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("varnok-update: other: kein neueres Paket angeboten\n"), std::string::npos) << r.err;

    fs::remove_all(feed() + "/xplat");
    // Serial 4, because the first fetch has already accepted 3.
    publish(4, "0.1.0", {Pkg{}});
    writeFile(xplatDir() + "/skip-version", "1.3.0\n");
    r = run("xplat-fetch", {});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(exists(ownDir() + "/" + pkgName(kLinux, "1.3.0")));
}

// Sets access and modification time alike to the given number of seconds ago.
void age(const std::string& p, std::time_t seconds) {
    const std::time_t t = std::time(nullptr) - seconds;
    const timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(p.c_str(), tv), 0);
}

// Both folders get the same files before either run. The first run, with --out, must clean neither
// of them, and the second shows this for the own folder by still finding something to remove
// there.
TEST_F(XplatCommand, FetchCleansOnlyItsOwnFolder) {
    publish(3, "0.1.0", {Pkg{}});
    const std::string stale = ".VarnokQX3-linux-x86_64-1.3.0.tar.xz.00112233aabbccdd.part";
    const std::string fresh = ".VarnokQX3-linux-x86_64-1.3.0.tar.xz.99887766aabbccdd.part";
    // The multilib name begins with the same text as a linux-x86_64 package, so recognising older
    // packages by that prefix alone would delete it. The other kept names each miss one condition
    // for removal.
    const std::vector<std::string> kept{fresh,
                                        pkgName(kLinux, "0.2.7"),  // the installed version
                                        pkgName(kLinux, "1.4.0"),  // newer than the fetched one
                                        pkgName("macos", "1.2.0"), pkgName("linux-x86_64-multilib", "1.2.0")};
    // Older than the fetched 1.3.0, for the same platform and not the installed version, so this
    // one may go.
    const std::string older = pkgName(kLinux, "1.2.0");
    const std::string out = t / "Downloads";
    for (const std::string& dir : {ownDir(), out}) {
        for (const auto& n : kept) writeFile(dir + "/" + n, "x");
        writeFile(dir + "/" + stale, "x");
        writeFile(dir + "/" + older, "x");
        // The age limit for partial files lies between the two values. The 59 minutes keep running
        // during the test, so both fetches must finish before that file crosses the limit.
        age(dir + "/" + stale, 61 * 60);
        age(dir + "/" + fresh, 59 * 60);
    }

    RunResult r = run("xplat-fetch", {"--out", out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const auto& n : kept) EXPECT_TRUE(exists(out + "/" + n)) << n;
    EXPECT_TRUE(exists(out + "/" + stale));
    EXPECT_TRUE(exists(out + "/" + older));
    EXPECT_EQ(onlyLine(r)["path"], out + "/" + pkgName(kLinux, "1.3.0"));

    r = run("xplat-fetch", {});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The exact text also fixes the order: interrupted downloads first, then older packages.
    EXPECT_EQ(r.err, "varnok-update cleanup: removed interrupted download " + ownDir() + "/" + stale + "\n" +
                         "varnok-update cleanup: removed older package " + ownDir() + "/" + older + "\n");
    for (const auto& n : kept) EXPECT_TRUE(exists(ownDir() + "/" + n)) << n;
    EXPECT_FALSE(exists(ownDir() + "/" + stale));
    EXPECT_FALSE(exists(ownDir() + "/" + older));
}

// Zenity reads a line starting with # as the new label and a bare number as the percentage, so the
// output comes in pairs of lines. When both flags are given, --zenity wins over --json.
TEST_F(XplatCommand, ZenityProgressPrintsEachPercentOnce) {
    Pkg big;
    big.bytes = content(20 * 1048576 + 12345, 3);  // far more chunks than percent steps
    publish(3, "0.1.0", {big});
    const RunResult r = run("xplat-fetch", {"--json", "--zenity", "--lang", "de"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find('{'), std::string::npos) << "no JSON with --zenity";
    const auto ls = lines(r.out);
    ASSERT_GE(ls.size(), 4u);
    ASSERT_EQ(ls.size() % 2, 0u);
    const size_t pairs = ls.size() / 2 - 1;  // the last pair is the finish
    // The whole percentages from 0 to 100 are 101 values, so more pairs would mean a repeat.
    EXPECT_LE(pairs, 101u);
    const std::string label = "# " + std::string(textFor("xplat_downloading", "de")) + " ";
    int last = -1;
    for (size_t i = 0; i < pairs; ++i) {
        const int pct = std::stoi(ls[2 * i + 1]);
        EXPECT_GT(pct, last) << "percent printed twice or going back";
        last = pct;
        EXPECT_EQ(ls[2 * i].rfind(label, 0), 0u) << ls[2 * i];
    }
    EXPECT_EQ(last, 100);
    // Whole megabytes of 1048576 bytes, so the extra 12345 bytes do not show.
    EXPECT_EQ(ls[2 * pairs - 2], label + "20 / 20 MB");
    EXPECT_EQ(ls[2 * pairs], "# " + std::string(textFor("xplat_downloaded", "de")));
    EXPECT_EQ(ls[2 * pairs + 1], "100");
}

// Progress lines appear only with --json. Without it, the same fetch prints just the result line.
TEST_F(XplatCommand, JsonProgressThenResult) {
    const Pkg p;
    publish(3, "0.1.0", {p});
    const RunResult r = run("xplat-fetch", {"--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto ls = lines(r.out);
    ASSERT_GE(ls.size(), 2u);
    for (size_t i = 0; i + 1 < ls.size(); ++i) {
        const Json j = Json::parse(ls[i]);
        EXPECT_EQ(j["type"], "progress");
        EXPECT_EQ(j["stage"], "xplat-download");
        EXPECT_EQ(j["total"], 300000);
        EXPECT_EQ(j["label"], std::string(textFor("xplat_downloading", "en")));
        // Integer division rounds down: 65536 bytes done would be 6553600 / 300000, which is 21.
        EXPECT_EQ(j["pct"], j["done"].get<int64_t>() * 100 / 300000);
    }
    // Keys in ascending byte order.
    EXPECT_EQ(ls[0].rfind(R"({"done":)", 0), 0u) << ls[0];
    EXPECT_NE(ls[0].find(R"(,"label":)"), std::string::npos);
    EXPECT_EQ(Json::parse(ls.back())["type"], "xplat-file");
}

TEST_F(XplatCommand, FailureInEachMode) {
    // No directory on the server: a fetch has nothing to offer.
    struct Case {
        std::vector<std::string> flags;
        std::string out;
    };
    // Inserted into the expected JSON as it stands, so the comparison holds only while this text
    // needs no escaping.
    const std::string user = std::string(textFor("err_other", "fr"));
    const Case cases[] = {
        {{"--lang", "fr"}, ""},
        {{"--json", "--lang", "fr"},
         R"({"kind":"other","msg":"kein neueres Paket angeboten","type":"error","user":")" + user + "\"}\n"},
        {{"--zenity", "--lang", "fr"}, "# " + user + "\n"},
        {{"--json", "--zenity", "--lang", "fr"}, "# " + user + "\n"},
    };
    // Only stdout depends on the mode. Exit code and stderr are the same in all of them, and the
    // line on stderr ignores --lang.
    for (const auto& c : cases) {
        const RunResult r = run("xplat-fetch", c.flags);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "varnok-update: other: kein neueres Paket angeboten\n");
    }
}

// Silence is not inaction: the directory is still loaded, checked and stored as accepted.
TEST_F(XplatCommand, CheckWithZenityPrintsNothing) {
    publish(3, "0.1.0", {Pkg{}});
    const RunResult r = run("xplat-check", {"--zenity"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(exists(xplatDir() + "/accepted.bundle"));
}

// These are decided before any request goes out, which the empty server log at the end confirms.
// The last two cases show the order: an empty --state is reported even for an unknown command, so
// the flags are checked before the command name.
TEST_F(XplatCommand, CommonStartRefusals) {
    struct Case {
        std::string command;
        std::vector<std::string> args;
        int exit;
        std::string err;  // expected start of stderr
    };
    const Case cases[] = {
        {"xplat-check", {"--platform", "macos"}, 2, "varnok-update: other: unbekannte Plattform \"macos\"\n"},
        {"xplat-check", {"--platform", "windows"}, 2, "varnok-update: other: unbekannte Plattform \"windows\"\n"},
        {"xplat-check", {"--state", ""}, 2, "varnok-update: other: Datenordner fehlt (--state)\n"},
        {"xplat-check", {"--feed", "ftp://host/feed/"}, 2, "varnok-update: other: Feed-Protokoll\n"},
        {"xplat-check", {"--bogus"}, 2, "flag provided but not defined: -bogus\n"},
        {"xplat-check", {"-h"}, 0, "Usage of xplat-check:\n"},
        {"xplat-frobnicate", {}, 64, "varnok-update 0.2.7-xplat"},
        {"xplat-frobnicate", {"--state", ""}, 2, "varnok-update: other: Datenordner fehlt (--state)\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.command, c.args);
        EXPECT_EQ(r.exitCode, c.exit) << c.command << " " << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Passes 0 because no request is expected, so there is no minimum number of entries to ask
    // for.
    EXPECT_EQ(requestsFor("xplat/xplat.bundle", 0), 0);
}

// A damaged journal must not block the search for updates, so the check reports it on stderr and
// still answers with exit code 0. For xplat-recover the journal is the task itself, so there it is
// an error, and the file is kept.
TEST_F(XplatCommand, DamagedSwapJournalIsReportedAndCheckGoesOn) {
    publish(3, "0.1.0", {Pkg{}});
    ASSERT_EQ(run("xplat-check", {}).exitCode, 0);  // creates the channel folder
    writeFile(xplatDir() + "/swap.journal", "{not json");
    RunResult r = run("xplat-check", {"--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.rfind("varnok-update: other: Tauschvermerk ist beschädigt: ", 0), 0u) << r.err;
    EXPECT_EQ(onlyLine(r)["type"], "xplat");

    r = run("xplat-recover", {"--json"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.rfind("varnok-update: other: Tauschvermerk ist beschädigt: ", 0), 0u) << r.err;
    EXPECT_EQ(onlyLine(r)["type"], "error");
    EXPECT_TRUE(exists(xplatDir() + "/swap.journal"));
}

// What a file server will not do on request: answer with an error status.
TEST(XplatServerAnswers, IdentifiesItselfAndTellsNetworkFailures) {
    struct Case {
        int status;
        int exit;
        std::string err;
    };
    // A 404 means that no directory has been published. Any other unexpected status is a network
    // failure with exit code 3, so a broken server is not mistaken for "no update".
    const Case cases[] = {
        {404, 0, ""},
        {500, 3, "varnok-update: network: Update-Server meldet einen unerwarteten Status (500)\n"},
        {302, 3, "varnok-update: network: Update-Server meldet einen unerwarteten Status (302)\n"},
    };
    for (const auto& c : cases) {
        // Gives the same answer to whatever path is asked for. Holding c by reference is fine
        // because the server is destroyed at the end of the loop pass.
        testing::ScriptServer server([&c](const testing::ScriptRequest&) {
            testing::ScriptReply reply;
            reply.status = c.status;
            if (c.status == 302) reply.headers.push_back({"Location", "/elsewhere"});
            return reply;
        });
        TempDir t;
        RunOptions o;
        o.env["SSL_CERT_FILE"] = server.caFile();
        // The feed address has a folder of its own, so the target checked below shows that the
        // bundle's path is appended to it and does not replace it.
        const RunResult r = runBin("varnok-update", {"xplat-check", "--state", t.path(), "--platform", kLinux,
                                                     "--feed", server.baseUrl() + "feed/"},
                                   o);
        EXPECT_EQ(r.exitCode, c.exit) << c.status;
        EXPECT_EQ(r.err, c.err);
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u) << c.status;  // a redirect is not followed
        EXPECT_EQ(reqs[0].target, "/feed/xplat/xplat.bundle");
        EXPECT_EQ(reqs[0].header("user-agent"), "VarnokQX3-Xplat/0.2.7");
    }
}

// Passes no state folder, platform, feed or certificate file, so xplat-verify has to manage with
// its arguments alone.
class XplatVerify : public ::testing::Test {
protected:
    RunResult verify(const std::vector<std::string>& args) {
        std::vector<std::string> a{"xplat-verify"};
        a.insert(a.end(), args.begin(), args.end());
        return runBin("varnok-update", a);
    }
    TempDir t;
};

// Exit codes separate the causes: 4 when the content is refused, 2 when the file cannot be read.
// The size of 13 in the expected output is the length of "package bytes".
TEST_F(XplatVerify, ChecksAFileOffline) {
    const std::string pkg = t / "pkg";
    writeFile(pkg, "package bytes");
    const RunResult pub = runBin("varnok-publish", {"xplat", "--key", testing::sourcePath("keys/dev-private.pem"),
                                                    "--serial", "12", "--min-xplat", "0.2.0", "--package",
                                                    "linux-x86_64=" + pkg + ":1.3.0:2.17", "--out", t / "feed"});
    ASSERT_EQ(pub.exitCode, 0) << pub.err;
    const std::string bundle = t / "feed/xplat/xplat.bundle";

    RunResult r = verify({bundle});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The package entry is a record: its fields keep their declared order.
    EXPECT_EQ(r.out, R"({"minXplat":"0.2.0","platforms":{"linux-x86_64":{"version":"1.3.0",)"
                     R"("path":"xplat/VarnokQX3-linux-x86_64-1.3.0.tar.xz","size":13,"sha256":")" +
                         sha256Hex("package bytes") + R"(","minSystem":"2.17"}},"serial":12,)"
                         R"("type":"xplat-verified"})" + "\n");
    r = verify({"--zenity", bundle});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");

    std::string bytes = readFile(bundle);
    // Changes a single bit and keeps the length, so the signature check is what has to catch it.
    bytes[bytes.size() - 2] ^= 1;
    writeFile(t / "tampered", bytes);
    r = verify({"--json", t / "tampered"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(onlyLine(r)["msg"], "Die Signatur des Paketverzeichnisses ist ungültig.");

    // One mebibyte of filler is refused as an invalid directory, with a different message from
    // that for a bad signature.
    writeFile(t / "huge", std::string(1 << 20, 'x'));
    r = verify({t / "huge"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "varnok-update: integrity: ungültiges Paketverzeichnis (xplat.bundle)\n");

    r = verify({t / "missing"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(t / "missing"), std::string::npos) << r.err;
}

TEST_F(XplatVerify, UsageFormsExit64) {
    // No file, two files, and a flag without a file: the command takes exactly one file, and a
    // flag does not count as one.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"a", "b"}, {"--json"}}) {
        const RunResult r = verify(args);
        EXPECT_EQ(r.exitCode, 64);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("  xplat-verify   FILE"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace varnok
