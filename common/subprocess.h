// Runs a program without a shell and collects what it prints.
#pragma once

#include <map>
#include <optional>
#include <string>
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
};

// argv[0] is looked up on PATH when it holds no slash.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& opts = {});

}  // namespace varnok
