// What the swap tests share: real app bundles in a temp folder signed with the stand-in codesign,
// settings pointing into it, and a scripted process table that can show the new app after the
// exchange.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bundle_check.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/swap_plan.h"
#include "core/texts.h"
#include "core/tools.h"
#include "fake_platform.h"
#include "support/tempdir.h"

namespace varnok::launcher::testing {

inline constexpr const char* kBundleID = "net.varnokqx3.launcher";
inline constexpr int kNewAppPid = 31337;

// A minimal app bundle: Info.plist with identifier and version, the executable, signed.
inline void makeBundle(const std::string& path, const std::string& version, const std::string& id = kBundleID) {
    varnok::testing::writeFile(path + "/Contents/Info.plist",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                               "\t<key>CFBundleIdentifier</key>\n\t<string>" + id + "</string>\n"
                               "\t<key>CFBundleShortVersionString</key>\n\t<string>" + version + "</string>\n"
                               "</dict>\n</plist>\n");
    const std::string exe = path + "/Contents/MacOS/VarnokQX3";
    varnok::testing::writeFile(exe, "#!/bin/sh\nexit 0\n");
    ::chmod(exe.c_str(), 0755);
    const Captured signedIt =
        runTool(std::string(VARNOK_SOURCE_DIR) + "/launcher/tools/codesign", {"--force", "--sign", "-", path});
    if (signedIt.status != 0) throw std::runtime_error("codesign stand-in failed: " + signedIt.output);
}

// The seal of the bundle as the preparing launcher records it.
inline StagedSeal sealAt(const std::string& bundle) {
    auto dir = DirHandle::open(bundle);
    if (!dir) throw std::runtime_error(dir.error().msg);
    auto seal = sealOf(*dir);
    if (!seal) throw std::runtime_error(seal.error().msg);
    return *seal;
}

// Runs work in a child process and waits for it until the deadline; a child still running then
// is killed. Its exit status, or nothing when it had to be killed.
inline std::optional<int> exitWithin(std::chrono::milliseconds deadline, const std::function<int()>& work) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) _exit(work());
    const auto end = std::chrono::steady_clock::now() + deadline;
    int st = 0;
    while (::waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Waits until the path exists or the deadline passes; whether it exists.
inline bool appears(const std::string& path, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!varnok::testing::exists(path)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The version in a bundle's Info.plist, "" when there is none: which bundle lies where.
inline std::string versionAt(const std::string& bundle) {
    const auto info = bundleInfo(bundle);
    return info ? info->version : "";
}

// The fake platform with real device numbers (so the staging folder is chosen as on a real
// disk) and the new app as the process table shows it once the helper has registered it.
struct SwapPlatform : FakePlatform {
    // Per scan of the process table after the first registration: whether the new app runs.
    std::function<bool(int scan)> newAppRuns = [](int) { return false; };
    // What the new app does at that scan (confirm the plan, mount over its bundle, ...).
    std::function<void(int scan)> newAppActs;
    std::string newAppPath;  // its executable, inside the target
    mutable std::atomic<int> scans{0};
    std::atomic<bool> registered{false};
    std::vector<std::chrono::steady_clock::time_point> registeredAt;

    void registerApp(const std::string& path) override {
        FakePlatform::registerApp(path);
        registeredAt.push_back(std::chrono::steady_clock::now());
        registered = true;
    }
    std::vector<int> allPids() const override {
        auto pids = FakePlatform::allPids();
        if (!registered) return pids;
        const int scan = scans++;
        if (newAppActs) newAppActs(scan);
        if (newAppRuns(scan)) pids.push_back(kNewAppPid);
        return pids;
    }
    std::optional<std::string> pidPath(int pid) const override {
        if (pid == kNewAppPid) return newAppPath;
        return FakePlatform::pidPath(pid);
    }
    std::optional<std::uint64_t> deviceOf(const std::string& path) const override {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return std::uint64_t(st.st_dev);
    }
};

// Settings of a launcher whose data folder and Applications folder lie in the temp folder.
inline Settings swapSettings(const varnok::testing::TempDir& t, const std::string& appBundle,
                             const std::string& appVersion, Environment env = {}) {
    Settings s;
    s.env = std::move(env);
    s.dataDir = t / "data";
    s.logsDir = s.dataDir + "/logs";
    s.lang = "en";
    s.bundleID = kBundleID;
    s.appBundle = appBundle;
    s.appVersion = appVersion;
    s.installDir = t / "Applications";
    s.installTarget = s.installDir + "/VarnokQX3.app";
    s.xplatDir = s.dataDir + "/xplat";
    s.swapPlanURL = s.xplatDir + "/mac-swap.json";
    return s;
}

// An `open` that records each call's arguments as one line and succeeds.
inline std::string recordingOpen(const varnok::testing::TempDir& t) {
    const std::string tool = t / "tools/open";
    varnok::testing::writeFile(tool, "#!/bin/sh\necho \"$*\" >> '" + (t / "open-calls") + "'\n");
    ::chmod(tool.c_str(), 0755);
    return tool;
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

inline std::vector<std::string> linesOf(const std::string& path) {
    return varnok::testing::exists(path) ? splitLines(varnok::testing::readFile(path)) : std::vector<std::string>{};
}

// The launcher log's messages without their time stamps.
inline std::vector<std::string> logMessages(const Log& log) {
    std::vector<std::string> out;
    for (const auto& line : linesOf(log.path())) out.push_back(line.substr(std::string("2025-03-09 14:05:07 +0000 ").size()));
    return out;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace varnok::launcher::testing
