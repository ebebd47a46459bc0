// Running copies of an app bundle: processes whose executable lies at
// <bundle>/Contents/MacOS/<name> in a bundle whose Info.plist names the bundle identifier.
#pragma once

#include <string>
#include <vector>

#include "process_table.h"

namespace varnok::launcher::linux_backend {

std::vector<ProcessTable::RunningApp> runningAppsWithBundleID(const std::string& bundleID);

}  // namespace varnok::launcher::linux_backend
