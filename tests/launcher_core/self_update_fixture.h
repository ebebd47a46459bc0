// What the tests of the launcher's own install and update share: a launcher whose window and
// process table are scripted, real app bundles signed with the codesign stand-in, real disk
// images (a tar of a bundle folder, as the hdiutil stand-in attaches them), and a folder the
// launcher really cannot write to.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "build_config.h"
#include "core/bundle_check.h"
#include "core/self_update.h"
#include "fake_platform.h"
#include "support/tempdir.h"

namespace varnok::launcher::testing {

using varnok::testing::exists;
using varnok::testing::readFile;
using varnok::testing::TempDir;
using varnok::testing::writeFile;

inline void writeExecutable(const std::string& path, const std::string& text) {
    writeFile(path, text);
    ::chmod(path.c_str(), 0755);
}

inline std::string infoPlist(const std::string& id, const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleIdentifier</key><string>" + id + "</string>\n"
           "<key>CFBundleShortVersionString</key><string>" + version + "</string>\n</dict>\n</plist>\n";
}

// The bundle's version; empty when there is none to read.
inline std::string bundleVersion(const std::string& bundle) {
    const auto info = bundleInfo(bundle);
    return info ? info->version : std::string();
}

// Runs a tool and fails the test when it does not end with status 0.
inline void mustRun(const std::vector<std::string>& argv) {
    const RunResult r = runProgram(argv, RunOptions{.captureStderr = true});
    ASSERT_TRUE(r.ok()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.error << r.out << r.err;
}

// A folder on a read-only mount: even root cannot write to it. As root the mount lives in a
// mount namespace of the test's own; otherwise the folder's permissions are enough.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {
        if (::geteuid() != 0) {
            ok_ = ::chmod(path_.c_str(), 0555) == 0;
            return;
        }
        static const bool ownNamespace =
            ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        mounted_ = ownNamespace && ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
        ok_ = mounted_ &&
              ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyFolder() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        if (::geteuid() != 0) ::chmod(path_.c_str(), 0755);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    // Whether the launcher's own test says so too.
    bool ok() const { return ok_ && ::access(path_.c_str(), W_OK) != 0; }

private:
    std::string path_;
    bool mounted_ = false;
    bool ok_ = false;
};

struct SelfUpdateFixture {
    TempDir t;
    FakePlatform platform;
    Settings settings;
    Texts texts{"en"};
    std::optional<Log> log;
    std::optional<UI> ui;
    CloseWaits waits{std::chrono::milliseconds(20), std::chrono::milliseconds(20), std::chrono::milliseconds(5)};

    // The running app at Downloads/VarnokQX3.app in version 1.0.0, signed; the install folder
    // exists and is empty.
    SelfUpdateFixture() {
        settings.env = {{"HOME", t / "home"}};
        settings.dataDir = t / "data";
        settings.logsDir = settings.dataDir + "/logs";
        settings.xplatDir = settings.dataDir + "/xplat";
        settings.swapPlanURL = settings.xplatDir + "/mac-swap.json";
        settings.updater = t / "varnok-update";
        settings.lang = "en";
        settings.bundleID = VARNOK_BUNDLE_ID;
        settings.appBundle = t / "Downloads/VarnokQX3.app";
        settings.appVersion = "1.0.0";
        settings.installDir = t / "Applications";
        settings.installTarget = settings.installDir + "/VarnokQX3.app";
        ::mkdir(settings.installDir.c_str(), 0755);
        makeBundle(settings.appBundle, settings.bundleID, settings.appVersion);
        // The helper the swap starts is the app's own executable: here one that ends at once.
        platform.exe = settings.appBundle + "/Contents/MacOS/VarnokQX3";
        log.emplace(settings.logsDir);
        ui.emplace(platform, platform, settings);
    }

    SwapContext ctx() { return SwapContext{platform, settings, *log, texts, waits}; }

    // A bundle folder with this identity, signed by the codesign stand-in.
    void makeBundle(const std::string& bundle, const std::string& id, const std::string& version, bool sign = true) {
        writeFile(bundle + "/Contents/Info.plist", infoPlist(id, version));
        writeExecutable(bundle + "/Contents/MacOS/VarnokQX3", "#!/bin/sh\nexit 0\n");
        writeFile(bundle + "/Contents/Resources/bin/varnok-update", "not run here\n");
        if (sign) mustRun({platform.toolPath("codesign"), "--force", "--sign", "-", bundle});
    }

    // A disk image of the folder's content: what the updater downloads for a package.
    void makeImage(const std::string& image, const std::string& content) {
        ::mkdir(content.c_str(), 0755);
        std::filesystem::create_directories(std::filesystem::path(image).parent_path());
        mustRun({"tar", "-cf", image, "-C", content, "."});
    }

    // A disk image holding a signed VarnokQX3.app of this version.
    void makeAppImage(const std::string& image, const std::string& version, const std::string& id = VARNOK_BUNDLE_ID) {
        const std::string content = image + ".content";
        makeBundle(content + "/VarnokQX3.app", id, version);
        makeImage(image, content);
    }

    std::string logText() const { return exists(log->path()) ? readFile(log->path()) : ""; }
    bool logHas(const std::string& line) const { return logText().find(" " + line + "\n") != std::string::npos; }
    std::string mountPoint() const { return settings.xplatDir + "/mnt-" + std::to_string(::getpid()); }
};

}  // namespace varnok::launcher::testing
