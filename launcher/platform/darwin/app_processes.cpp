/*
 * Passes process queries and quit requests straight to the system functions and keeps no state, so
 * each answer is a fresh look.
 */
#include "app_processes.h"

#include <sys/stat.h>

#include "system.h"

namespace varnok::launcher::darwin_backend {

bool ProcessTable::isAlive(int pid) const { return system::processAlive(pid); }
std::vector<int> ProcessTable::allPids() const { return system::allPids(); }
std::vector<int> ProcessTable::childPids(int pid) const { return system::childPids(pid); }
std::optional<std::string> ProcessTable::pidPath(int pid) const { return system::pidPath(pid); }
std::optional<std::string> ProcessTable::commandLine(int pid) const { return system::commandLine(pid); }

std::optional<std::uint64_t> ProcessTable::deviceOf(const std::string& path) const {
    // stat follows links, so a link yields its target's device; a missing or unreachable path
    // yields none.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // dev_t differs in width and sign between systems; the cast gives callers one type to compare.
    return std::uint64_t(st.st_dev);
}

// Nothing here switches threads: the caller must already be on the main thread, as for the two
// calls below.
std::vector<Platform::RunningApp> ProcessTable::runningApplications(const std::string& bundleID) const {
    return system::runningApplications(bundleID);
}
void ProcessTable::terminateApp(int pid) { system::terminateApp(pid); }
void ProcessTable::forceTerminateApp(int pid) { system::forceTerminateApp(pid); }

}  // namespace varnok::launcher::darwin_backend
