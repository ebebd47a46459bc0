// The system's process table as the launcher reads it, and ending other applications.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varnok::launcher {

class ProcessTable {
public:
    virtual ~ProcessTable() = default;

    // --- reading (any thread unless said otherwise) ---

    // Whether a process with this id exists (also one of another user). Ids below 1 never do.
    virtual bool isAlive(int pid) const = 0;
    // Every process id, in the order the system lists them.
    virtual std::vector<int> allPids() const = 0;
    // The direct children of pid, ids of 1 and above only.
    virtual std::vector<int> childPids(int pid) const = 0;
    // The absolute path of the process's executable; none when it cannot be read.
    virtual std::optional<std::string> pidPath(int pid) const = 0;
    // The process's command line as `ps axww -o args=` prints it: its arguments joined by blanks.
    // None when it cannot be read (gone meanwhile).
    virtual std::optional<std::string> commandLine(int pid) const = 0;

    // --- applications ---

    // A running copy of an application: its process and the bundle it runs from, when known.
    struct RunningApp {
        int pid = 0;
        std::optional<std::string> bundlePath;
    };
    // The running applications with this bundle identifier. Main thread.
    virtual std::vector<RunningApp> runningApplications(const std::string& bundleID) const = 0;
    // Asks an application to quit in order / ends it at once. Main thread.
    virtual void terminateApp(int pid) = 0;
    virtual void forceTerminateApp(int pid) = 0;
};

}  // namespace varnok::launcher
