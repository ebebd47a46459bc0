/*
 * Walks the process list and keeps the processes whose executable lies in a bundle whose
 * Info.plist carries the wanted identifier; those whose executable cannot be read, or that belong
 * to no bundle, are passed over.
 */
#include "running_apps.h"

#include <map>

#include "bundle/bundle.h"
#include "bundle/info_plist.h"
#include "proc_table.h"

namespace varnok::launcher::linux_backend {

std::vector<ProcessTable::RunningApp> runningAppsWithBundleID(const std::string& bundleID) {
    std::vector<ProcessTable::RunningApp> out;
    // Several processes may run from one bundle: each Info.plist is read once.
    std::map<std::string, bool> matches;
    for (int pid : listPids()) {
        const auto exe = executableOf(pid);
        if (!exe) continue;
        const auto holding = bundleHolding(*exe);
        if (!holding) continue;
        const std::string& bundle = *holding;
        auto it = matches.find(bundle);
        if (it == matches.end()) {
            // A missing Info.plist, or one without the identifier, is remembered as no match, so
            // it is not read again either.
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
