// Shared pieces of the engine tests: signed releases made with the development key, a real
// nginx serving them over HTTPS, client folders on disk and a controllable running-client probe.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "support/nginx.h"
#include "support/tempdir.h"
#include "engine/engine.h"
#include "feed/feed.h"
#include "trust/bundle.h"
#include "trust/policy.h"
#include "trust/release.h"
#include "trust/sign.h"

namespace varnok {
// Readable failures in assertions.
inline void PrintTo(const UpdErr& e, std::ostream* os) { *os << "{kind " << static_cast<int>(e.kind) << ", " << e.msg << "}"; }
}  // namespace varnok

namespace varnok::testing {

// Client path -> content.
using Files = std::map<std::string, std::string>;

// The smallest client the rules accept (required files and the DirectX runtime), each content
// marked with tag so that two tags give two different releases of every file.
inline Files baseFiles(const std::string& tag) {
    return {
        {"VarnokQX3.exe", "exe " + tag},
        {"pack/root.pck", "root pack " + tag},
        {"pack/locale.pck", "locale pack " + tag},
        {"pack/uiscript.pck", "uiscript pack " + tag},
        {"d3dx9_43.dll", "d3dx9 runtime"},
        {"d3dcompiler_43.dll", "d3dcompiler runtime"},
        {"docs/DirectX-LICENSE.txt", "license"},
        {"docs/DirectX-NOTICE.txt", "notice"},
    };
}

inline Files with(Files base, const Files& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
}

inline const PrivateKey& devKey() {
    static const PrivateKey key = [] {
        auto k = PrivateKey::fromPem(readFile(sourcePath("keys/dev-private.pem")));
        if (!k) throw std::runtime_error("dev key: " + k.error().msg);
        return *k;
    }();
    return key;
}

inline ReleaseFile entryFor(const std::string& path, const std::string& content) {
    auto cls = Policy(path);
    if (!cls) throw std::runtime_error("fixture path refused: " + path);
    return ReleaseFile{path, static_cast<int64_t>(content.size()), sha256Hex(content), std::string(className(*cls))};
}

inline Release makeRelease(int64_t serial, const Files& files) {
    Release r;
    r.Format = 1;
    r.Serial = serial;
    r.PublishedUTC = "2026-03-01T10:00:00Z";
    for (const auto& [path, content] : files) r.Files.push_back(entryFor(path, content));
    return r;
}

inline std::string signRelease(const Release& r) {
    auto b = SignBundle(BundleKind::release, encodeRelease(r), devKey());
    if (!b) throw std::runtime_error("sign: " + b.error().msg);
    return *b;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_.c_str(), old_->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A feed folder served by a real nginx over HTTPS; the process trusts its CA while it lives.
class FeedSite {
public:
    FeedSite() : server_(docroot_.path()), trust_("SSL_CERT_FILE", server_.caFile()) {}

    // Publishes release serial: its files under releases/<serial>/files/ and manifest.bundle.
    // tweak may change the document before it is signed. Returns the bundle.
    std::string publish(int64_t serial, const Files& files, const std::function<void(Release&)>& tweak = {}) {
        for (const auto& [path, content] : files) serve(serial, path, content);
        Release r = makeRelease(serial, files);
        if (tweak) tweak(r);
        std::string bundle = signRelease(r);
        writeFile(docroot_ / "manifest.bundle", bundle);
        return bundle;
    }

    // Replaces what the server sends for one file of a release.
    void serve(int64_t serial, const std::string& path, const std::string& content) {
        const std::string p = docroot_ / ("releases/" + std::to_string(serial) + "/files/" + path);
        ::unlink(p.c_str());
        writeFile(p, content);
    }

    HttpFeed feed() const {
        auto f = NewHttpFeed(server_.baseUrl());
        if (!f) throw std::runtime_error("feed: " + f.error().msg);
        return std::move(*f);
    }

    // Request lines the server has logged (waits for at least n).
    std::vector<std::string> requests(size_t atLeast = 0) const {
        std::vector<std::string> out;
        for (const auto& e : server_.accessEntries(atLeast)) out.push_back(e.request);
        return out;
    }

    const std::string& url() const { return server_.baseUrl(); }
    const std::string& caFile() const { return server_.caFile(); }
    const TempDir& docroot() const { return docroot_; }

private:
    TempDir docroot_;
    Nginx server_;
    ScopedEnv trust_;
};

// Where a client path lives on disk (README.txt is kept under Patchnotizen/).
inline std::string onDisk(const std::string& root, const std::string& rel) {
    return root + "/" + (rel == "README.txt" ? "Patchnotizen/README.txt" : rel);
}

inline void writeClient(const std::string& root, const Files& files) {
    for (const auto& [path, content] : files) writeFile(onDisk(root, path), content);
}

// Every entry below root except the state folder: regular files with their content, links as
// "-> target", folders as "<dir>". What a test compares to prove nothing else was touched.
inline std::map<std::string, std::string> snapshot(const std::string& root, const std::string& rel = "") {
    std::map<std::string, std::string> out;
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || (rel.empty() && name == ".varnok-patcher")) continue;
        const std::string r = rel.empty() ? name : rel + "/" + name;
        const std::string p = root + "/" + r;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            const ssize_t n = readlink(p.c_str(), buf, sizeof buf);
            out[r] = "-> " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            out[r] = "<dir>";
            for (auto& kv : snapshot(root, r)) out.insert(kv);
        } else {
            out[r] = readFile(p);
        }
    }
    closedir(d);
    return out;
}

// Names in the state folder.
inline std::vector<std::string> stateEntries(const std::string& root) {
    std::vector<std::string> out;
    DIR* d = opendir((root + "/.varnok-patcher").c_str());
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

inline bool hasTxnFolder(const std::string& root) {
    for (const auto& n : stateEntries(root)) {
        if (n.rfind("txn-", 0) == 0) return true;
    }
    return false;
}

// A running-client probe whose answer the test sets: "yes" from the n-th question on.
struct Probe {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::shared_ptr<int> runningFrom = std::make_shared<int>(INT_MAX);
    RunningProbe fn() const {
        return [c = calls, r = runningFrom] { return ++*c >= *r; };
    }
    void startGameAtCall(int n) const { *runningFrom = n; }
    void startGameNow() const { *runningFrom = *calls + 1; }
    void stopGame() const { *runningFrom = INT_MAX; }
};

// One progress event as the engine reported it.
struct Event {
    std::string stage, msg;
    int64_t done, total;
    bool operator==(const Event&) const = default;
};

inline void recordProgress(Engine& e, std::vector<Event>* events) {
    e.Report = [events](std::string_view stage, std::string_view msg, int64_t done, int64_t total) {
        events->push_back(Event{std::string(stage), std::string(msg), done, total});
    };
}

}  // namespace varnok::testing
