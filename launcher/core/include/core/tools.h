// Running other programs: directly by full path, arguments as a list, no shell, no time limit.
// Both runners read the output to its end before waiting, so a chatty child never blocks; once
// the child has ended, a program it left running cannot keep them reading.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/spawn.h"
#include "core/error.h"

namespace varnok::launcher {

struct Captured {
    int status = -1;      // exit code; 128 + signal for a child ended by a signal; -1: not started
    std::string output;   // runCapture: stdout bytes; runTool: stdout and stderr, trimmed
};

// Standard output captured, error output discarded. Not started: (-1, "").
Captured runCapture(const std::string& program, const std::vector<std::string>& args);

// Standard and error output through one pipe, decoded as UTF-8 (invalid bytes as U+FFFD) and
// trimmed. Not started: (-1, the reason).
Captured runTool(const std::string& path, const std::vector<std::string>& args);

// A started child whose standard output is the read end `out` (-1 when it goes elsewhere).
struct Child {
    pid_t pid = -1;
    int out = -1;
};

// Where a child's error output goes; inherit: the launcher's own.
enum class ErrorOutput { discard, withOutput, toFd, inherit };

struct ChildSetup {
    ErrorOutput err = ErrorOutput::discard;
    int errFd = -1;                                // for toFd
    bool outputToNull = false;                     // stdout to the null device instead of a pipe
    std::optional<std::vector<std::string>> env;   // "NAME=value" entries; none: the launcher's own
};

// Starts program with args; stdout into a new pipe unless the setup says otherwise; stderr as the
// setup says. Fails with the reason as text.
Expected<Child> startChild(const std::string& program, const std::vector<std::string>& args,
                           const ChildSetup& setup = {});

// An updater run the launcher waits on, known while the guard lives. When the player closes the
// window mid-way, endWatchedChildren ends it: nothing goes on unseen after the launcher, and the
// updater's transaction resumes or rolls back at the next start.
class WatchedChild {
public:
    explicit WatchedChild(pid_t pid);
    ~WatchedChild();
    WatchedChild(const WatchedChild&) = delete;
    WatchedChild& operator=(const WatchedChild&) = delete;

private:
    pid_t pid_;
};

// SIGTERM to every watched child, up to `grace` for them to end, then SIGKILL. Any thread.
void endWatchedChildren(std::chrono::milliseconds grace);

// The line reader and the child's end come from the common runner.
using varnok::childRunning;
using varnok::forEachLine;
using varnok::kOutputGraceAfterExit;
using varnok::LineReading;
using varnok::waitChild;

}  // namespace varnok::launcher
