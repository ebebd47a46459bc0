// Runs a program without a shell and collects what it prints.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok {

struct RunResult {
    bool started = false;  // false: the program could not be started (see error)
    int exitCode = -1;     // exit status, or -1 when it ended by a signal
    int signal = 0;        // the signal that ended it, else 0
    std::string out;       // stdout
    std::string err;       // stderr (only when captured)
    std::string error;     // why it could not be started or waited for
    bool ok() const { return started && exitCode == 0; }
};

struct RunOptions {
    bool captureStderr = false;       // else stderr goes to ours
    std::optional<std::string> input; // written to its stdin, else /dev/null
    int stdinFd = -1;                 // without input: read as its stdin (stays open here)
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;  // added to (or replacing in) our environment
    // Called with each stdout line, without its line feed, while the program runs (a last line
    // without a line feed too); the lines are also kept in out. Returning false ends the program
    // at once with SIGKILL.
    std::function<bool(std::string_view line)> onLine;
    // Ends the program with SIGKILL once it has run this long.
    std::optional<std::chrono::microseconds> killAfter;
    // Starts it in a process group of its own, so that a kill reaches everything it started.
    bool ownProcessGroup = false;
};

// Runs the program to its end, reading its output as it comes (pipes are drained before the
// wait, so a chatty child never blocks). argv[0] is looked up on PATH when it holds no slash.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& opts = {});

}  // namespace varnok
