// The two Linux packages the package tests install, built once per test program with
// scripts/package-linux around the built programs: the built updater's (0.2.7) and the test
// build's newer one (0.2.8), both with the GTK launcher of this build.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/strings.h"
#include "e2e/e2e_fixture.h"

namespace varnok::testing {

inline std::vector<std::string> textLines(const std::string& s) {
    std::vector<std::string> v;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos) nl = s.size();
        v.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return v;
}

// The packages the build made (tests/CMakeLists.txt): the built updater's (0.2.7) and the test
// build's newer one (0.2.8), both with this build's GTK launcher.
struct LinuxPackages {
    std::string current, next;
    std::string nextGlibc;  // the minimum system the newer package states
    LinuxPackages() {
        current = archiveIn(std::string(VARNOK_TEST_PACKAGES) + "/current");
        next = archiveIn(std::string(VARNOK_TEST_PACKAGES) + "/next");
        auto r = runProgram({"tar", "-xJOf", next, "VarnokQX3/varnok-runtime.txt"});
        if (!r.ok() || textLines(r.out).size() < 2) throw std::runtime_error("no varnok-runtime.txt in " + next);
        nextGlibc = textLines(r.out)[1].substr(std::string("glibc ").size());
    }
    static std::string archiveIn(const std::string& dir) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            if (e.path().string().ends_with(".tar.xz")) return e.path();
        }
        throw std::runtime_error("no package in " + dir + " (built with the tests)");
    }
};

inline const LinuxPackages& linuxPackages() {
    static LinuxPackages p;
    return p;
}

// A PATH like this process's on which `program` is not found: every other program of its folders
// linked into dir, which comes alone.
inline std::string pathWithout(const std::string& program, const std::string& dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    for (const std::string& folder : textLines(replaceAll(path, ":", "\n"))) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            const std::string name = e.path().filename();
            if (name == program || fs::exists(fs::symlink_status(dir + "/" + name))) continue;
            fs::create_symlink(e.path(), dir + "/" + name, ec);
        }
    }
    return dir;
}

// Publishes the newer package (0.2.8) into feed, required from minXplat on.
inline void publishNextPackage(const PublishedFeed& feed, const std::string& minXplat = "0.2.0") {
    auto p = runBin("varnok-publish", {"xplat", "--key", sourcePath("keys/dev-private.pem"), "--serial", "1",
                                       "--min-xplat", minXplat, "--package",
                                       "linux-x86_64=" + linuxPackages().next + ":0.2.8:" + linuxPackages().nextGlibc,
                                       "--out", feed.folder().path()});
    if (!p.ok()) throw std::runtime_error("varnok-publish xplat: " + p.out + p.err);
}

// A package unpacked where a player puts it (games/VarnokQX3), the data folder that the launcher
// and the script use (xdg/VarnokQX3), the feed they update from, and a stand-in wine in root/bin
// that records "<WINEPREFIX>|<arguments>" per call.
struct UnpackedPackage {
    // rate: the feed's limit per connection (nginx's "1m"), for a download a test can catch.
    explicit UnpackedPackage(const std::string& rate = "") : feed(rate) {}

    TempDir root;
    PublishedFeed feed;
    std::string games = root / "games";
    std::string pkg = games + "/VarnokQX3";
    std::string data = root / "xdg/VarnokQX3";
    std::string prefix = data + "/prefix";
    std::string client = prefix + "/drive_c/VarnokQX3";
    std::string wineRecord = root / "wine.txt";

    // Unpacks the built package (0.2.7) and puts the stand-in wine, this script, in root/bin.
    void unpack(const std::string& wineScript) const {
        writeFile(root / "bin/wine", wineScript);
        std::filesystem::permissions(root / "bin/wine", std::filesystem::perms(0755));
        std::filesystem::create_directories(games);
        if (!runProgram({"tar", "-xJf", linuxPackages().current, "-C", games}).ok())
            throw std::runtime_error("cannot unpack " + linuxPackages().current);
    }

    std::vector<std::string> wineCalls() const {
        return textLines(std::filesystem::exists(wineRecord) ? readFile(wineRecord) : "");
    }
    // The stand-in's record of the game's start.
    std::string gameStart() const { return prefix + "|" + client + "/VarnokQX3.exe"; }

    // "varnok-update 0.2.7-xplat": the version of the package now in the folder.
    std::string packageVersion() const {
        auto r = runProgram({pkg + "/varnok-update", "version"});
        return r.out.substr(0, r.out.find(' ', std::string("varnok-update ").size()));
    }

    // The names in a folder, sorted.
    static std::vector<std::string> entries(const std::string& dir) {
        std::vector<std::string> v;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) v.push_back(e.path().filename());
        std::sort(v.begin(), v.end());
        return v;
    }
};

}  // namespace varnok::testing
