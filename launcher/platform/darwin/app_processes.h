// The process table and the running applications, from any thread unless said otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace varnok::launcher::darwin_backend {

class ProcessTable {
public:
    bool isAlive(int pid) const;
    std::vector<int> allPids() const;
    std::vector<int> childPids(int pid) const;
    std::optional<std::string> pidPath(int pid) const;
    std::optional<std::string> commandLine(int pid) const;
    std::optional<std::uint64_t> deviceOf(const std::string& path) const;
    std::vector<Platform::RunningApp> runningApplications(const std::string& bundleID) const;
    void terminateApp(int pid);
    void forceTerminateApp(int pid);
};

}  // namespace varnok::launcher::darwin_backend
