/*
 * Runs a feed server for tests through the serve-feed script. The constructor starts it on a
 * document root and reads the url and ca values from the script's output, and the destructor stops
 * it using the same run directory. Tests then use accessEntries to see which requests arrived.
 */
#include "nginx.h"

#include <sstream>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/subprocess.h"

namespace varnok::testing {

namespace {

std::string script() { return sourcePath("scripts/serve-feed"); }

// Matching "key=" at the line start keeps "ca" from matching "cache=1". The first match wins, and
// a missing key gives an empty string, which the constructor treats as a failed start.
std::string valueOf(const std::string& out, const std::string& key) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
}

}  // namespace

Nginx::Nginx(const std::string& docroot, const std::string& rate) {
    RunOptions opts;
    opts.captureStderr = true;
    if (!rate.empty()) opts.env["FEED_RATE"] = rate;
    RunResult r = runProgram({script(), "start", docroot, run_.path()}, opts);
    if (!r.ok()) throw std::runtime_error("serve-feed start failed: " + r.error + r.err);
    url_ = valueOf(r.out, "url");
    ca_ = valueOf(r.out, "ca");
    if (url_.empty() || ca_.empty()) {
        // The destructor does not run when a constructor throws, so the started server has to be
        // stopped here.
        runProgram({script(), "stop", run_.path()}, opts);
        throw std::runtime_error("serve-feed printed no url/ca: " + r.out);
    }
}

Nginx::~Nginx() {
    RunOptions opts;
    opts.captureStderr = true;
    runProgram({script(), "stop", run_.path()}, opts);
}

// Polls for up to 400 × 50 ms = 20 s, because nginx logs a request only after it has ended. On
// timeout it returns what it has, so callers must check the size.
std::vector<AccessEntry> Nginx::accessEntries(size_t atLeast) const {
    std::vector<AccessEntry> entries;
    for (int i = 0; i < 400; ++i) {
        if (exists(accessLog())) entries = parseAccessLog(readFile(accessLog()));
        if (entries.size() >= atLeast) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return entries;
}

std::vector<AccessEntry> parseAccessLog(const std::string& text) {
    std::vector<AccessEntry> entries;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // <connection> <requests> "<request>" <status> <bytes>
        const size_t q1 = line.find('"');
        const size_t q2 = line.rfind('"');
        // Skips lines without two quotes, such as one that is only partly written.
        if (q1 == std::string::npos || q2 <= q1) continue;
        AccessEntry e;
        std::istringstream head(line.substr(0, q1));
        std::istringstream tail(line.substr(q2 + 1));
        if (!(head >> e.connection >> e.requests) || !(tail >> e.status >> e.bytes)) continue;
        e.request = line.substr(q1 + 1, q2 - q1 - 1);
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace varnok::testing
