// Helpers shared by the package swap tests: real package folders in temp dirs, folder
// identities, and a channel state below a temp data folder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "xplat/state.h"
#include "engine/updater_ops.h"
#include "fs/dir_handle.h"
#include "fs/fileinfo.h"
#include "fs/ops_double.h"

namespace varnok::testing {

// A complete package folder; version is what its varnok-update answers to "version".
inline void makePackage(const std::string& dir, const std::string& version, const std::string& tag = "") {
    writeFile(dir + "/VarnokQX3.sh", "#!/bin/sh\necho start " + version + " " + tag + "\n");
    writeFile(dir + "/varnok-update",
              "#!/bin/sh\n[ \"$1\" = version ] && echo \"varnok-update " + version + " compat=1.4.5\"\n");
    ::chmod((dir + "/varnok-update").c_str(), 0755);
    ::chmod((dir + "/VarnokQX3.sh").c_str(), 0755);
    writeFile(dir + "/varnok-runtime.txt", "runtime " + version + "\n");
    writeFile(dir + "/wine/bin/wine", "wine " + tag + "\n");
    writeFile(dir + "/share/readme", "share\n");
}

// What the package's start script says: tells two package folders apart.
inline std::string packageTag(const std::string& dir) {
    if (!exists(dir + "/VarnokQX3.sh")) return "";
    return readFile(dir + "/VarnokQX3.sh");
}

inline FileID idOf(const std::string& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return {};
    return FileID{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

inline bool isDir(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

inline void mkdirs(const std::string& p) { std::filesystem::create_directories(p); }

// The machine's operations with any of them replaced; an unset one does the real thing, except
// that no game client runs unless the test says so (a real stand-in would be seen machine-wide).
struct TestOps : OpsDouble<UpdaterOps> {
    std::function<bool()> onGameRunning;

    bool gameRunning() override { return onGameRunning && onGameRunning(); }
};

// A data folder <tmp>/data with its channel state opened the way every channel command opens it.
struct StateFixture {
    TempDir tmp;
    std::string data = tmp / "data";
    std::string parent = tmp / "opt";
    std::string pkg = tmp / "opt/VarnokQX3";
    XplatState st;
    TestOps ops;

    StateFixture() {
        mkdirs(data);
        mkdirs(parent);
        auto s = NewXplatState(data);
        if (!s) throw std::runtime_error(s.error().msg);
        st = *s;
    }
};

}  // namespace varnok::testing
