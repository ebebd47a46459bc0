#include "running_apps.h"

#include <filesystem>
#include <map>

#include "core/bundle_info.h"
#include "process_table.h"

namespace varnok::launcher::linux_backend {

namespace fs = std::filesystem;

std::vector<Platform::RunningApp> runningAppsWithBundleID(const std::string& bundleID) {
    std::vector<Platform::RunningApp> out;
    // Several processes may run from one bundle: each Info.plist is read once.
    std::map<std::string, bool> matches;
    for (int pid : listPids()) {
        const auto exe = executableOf(pid);
        if (!exe) continue;
        const fs::path macos = fs::path(*exe).parent_path();
        if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents") continue;
        const std::string bundle = macos.parent_path().parent_path().string();
        auto it = matches.find(bundle);
        if (it == matches.end()) {
            const auto info = readInfoPlist(bundle);
            bool same = false;
            if (info) {
                auto id = info->find("CFBundleIdentifier");
                same = id != info->end() && id->second == bundleID;
            }
            it = matches.emplace(bundle, same).first;
        }
        if (it->second) out.push_back({pid, bundle});
    }
    return out;
}

}  // namespace varnok::launcher::linux_backend
