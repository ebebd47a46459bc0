// Whole-program scenarios: releases published with the real varnok-publish, served by a real
// nginx over HTTPS, and the real varnok-update run as a child process.
//
// Every updater run happens in a PID namespace of its own (unshare), so that the game processes
// these tests pretend to run are seen by their updater only, and game stand-ins of tests that
// run at the same time in other programs cannot disturb the runs here.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "engine/engine_fixture.h"
#include "support/nginx.h"
#include "support/tempdir.h"

namespace varnok::testing {

// Whether this machine lets us run a program in a fresh PID namespace.
inline bool canIsolate() {
    static const bool ok = [] {
        RunOptions o;
        o.captureStderr = true;
        return runProgram({"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "true"}, o).ok();
    }();
    return ok;
}

// The command line that runs argv alone in a new PID namespace; with gameExe, a stand-in game
// process (a link to sleep with that name) runs beside it for as long as it runs.
inline std::vector<std::string> isolated(const std::vector<std::string>& argv, const std::string& gameExe = "") {
    std::vector<std::string> cmd{"unshare", "--pid", "--fork", "--kill-child", "--mount-proc"};
    if (gameExe.empty()) {
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        return cmd;
    }
    // The shell becomes the updater (exec); the game is its child and dies with the namespace.
    cmd.insert(cmd.end(), {"/bin/sh", "-c", "\"$0\" 600 & sleep 0.05; exec \"$@\"", gameExe});
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

struct Outcome {
    int status = -1;
    std::string out, err;
    // stdout lines parsed as JSON (lines that do not parse are skipped).
    std::vector<nlohmann::json> lines() const {
        std::vector<nlohmann::json> v;
        size_t at = 0;
        while (at < out.size()) {
            size_t nl = out.find('\n', at);
            if (nl == std::string::npos) nl = out.size();
            auto j = nlohmann::json::parse(out.substr(at, nl - at), nullptr, false);
            if (!j.is_discarded()) v.push_back(std::move(j));
            at = nl + 1;
        }
        return v;
    }
    nlohmann::json last() const {
        auto l = lines();
        return l.empty() ? nlohmann::json() : l.back();
    }
};

// Runs a program to its end in a process group of its own, stdout line by line: onLine sees
// each line as it comes and returns false to kill the group there; killAfter kills it after that
// long. A program killed by a signal has status 128 + the signal.
inline Outcome runChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                        std::function<bool(std::string_view)> onLine = {},
                        std::optional<std::chrono::microseconds> killAfter = std::nullopt) {
    RunOptions o;
    o.env = env;
    o.captureStderr = true;
    o.onLine = std::move(onLine);
    o.killAfter = killAfter;
    o.ownProcessGroup = true;
    RunResult r = runProgram(argv, o);
    if (!r.started) throw std::runtime_error("cannot start " + argv[0] + ": " + r.error);
    Outcome out;
    out.status = r.exitCode >= 0 ? r.exitCode : 128 + r.signal;
    out.out = std::move(r.out);
    out.err = std::move(r.err);
    return out;
}

// A feed published with the real varnok-publish and served by a real nginx.
class PublishedFeed {
public:
    // rate: nginx's limit per connection ("4m"), for a download a test can catch under way.
    explicit PublishedFeed(const std::string& rate = "") : server_(feed_.path(), rate) {}

    // Publishes files as release serial (each release from a folder of its own: the publisher
    // may hard-link the files into the feed).
    void publish(int64_t serial, const Files& files, const std::vector<std::string>& extra = {}) {
        TempDir src;
        for (const auto& [path, content] : files) writeFile(src / path, content);
        std::vector<std::string> args{"release", "--key", sourcePath("keys/dev-private.pem"), "--serial",
                                      std::to_string(serial), "--client", src.path(), "--out", feed_.path()};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = runBin("varnok-publish", args);
        if (!r.ok()) throw std::runtime_error("varnok-publish failed: " + r.out + r.err);
    }

    std::string manifest() const { return readFile(feed_ / "manifest.bundle"); }
    const std::string& url() const { return server_.baseUrl(); }
    const std::string& caFile() const { return server_.caFile(); }
    const TempDir& folder() const { return feed_; }
    std::vector<AccessEntry> accessEntries(size_t atLeast = 0) const { return server_.accessEntries(atLeast); }

private:
    TempDir feed_;
    Nginx server_;
};

// Runs varnok-update <word> --root root --feed feed.url() <more>, isolated, to its end.
inline Outcome runUpdater(const std::vector<std::string>& args, const std::string& caFile,
                          const std::string& gameExe = "") {
    std::vector<std::string> argv{binPath("varnok-update")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runChild(canIsolate() ? isolated(argv, gameExe) : argv, {{"SSL_CERT_FILE", caFile}});
}

// A link named VarnokQX3.exe to sleep: a process the running-client probe takes for the game.
inline std::string makeGameStandIn(const TempDir& dir) {
    const std::string p = dir / "VarnokQX3.exe";
    if (symlink("/bin/sleep", p.c_str()) != 0) throw std::runtime_error("symlink");
    return p;
}

// Files, links and their content below root, leaving out folders and the state folder: what
// "exactly this release plus these foreign files" means on disk.
inline std::map<std::string, std::string> fileState(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : snapshot(root)) {
        if (v != "<dir>") out[k] = v;
    }
    return out;
}

inline std::map<std::string, std::string> expectedState(const Files& release,
                                                        const std::map<std::string, std::string>& foreign) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : release) out[k == "README.txt" ? "Patchnotizen/README.txt" : k] = v;
    for (const auto& [k, v] : foreign) out[k] = v;
    return out;
}

// Identity and time of a file, to prove it was not rewritten.
inline std::string fileStamp(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace varnok::testing
