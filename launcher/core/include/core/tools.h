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

// Starts program with args; stdout into a new pipe; stderr as errMode says (errFd for toFd).
// Fails with the reason as text.
bool startChild(const std::string& program, const std::vector<std::string>& args, ErrorOutput errMode, int errFd,
                Child& child, std::string& why);
bool startChild(const std::string& program, const std::vector<std::string>& args, const ChildSetup& setup,
                Child& child, std::string& why);

// How long output is still read once the child itself has ended: a program it started may hold
// the pipe open for as long as it runs.
inline constexpr std::chrono::milliseconds kOutputGraceAfterExit{2000};

struct LineReading {
    pid_t child = -1;                                   // whose end starts the grace; -1: read to the end
    size_t maxLine = size_t(1) << 20;                   // longer lines are dropped whole
    std::chrono::milliseconds grace = kOutputGraceAfterExit;
    std::function<void(std::string_view)> note;         // what went wrong with the output, for a log
};

// Reads fd and hands each complete line (line feed removed) to handle as soon as it has arrived,
// so that a live display follows the child. Bytes after the last line feed are dropped; so is a
// line longer than maxLine, without being held. Reading ends at the end of the output or, once
// the child has ended, when the output stays open past the grace. Does not close fd.
void forEachLine(int fd, const std::function<void(std::string_view)>& handle, const LineReading& how = {});

// Waits for the child's end: its exit code, or 128 + the signal that ended it.
int waitChild(pid_t pid);

// Whether a started child still runs, without collecting it (waitChild still can, from any
// thread); false once it has ended or been collected.
bool childRunning(pid_t pid);

}  // namespace varnok::launcher
