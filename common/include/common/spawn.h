// Starting a program without a shell, always with the same clean child: default signal handling,
// nothing blocked, and no descriptor of ours but the ones asked for.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnok {

// Where one of the child's standard streams goes.
struct Stream {
    enum class Kind {
        null,      // the null device
        pipe,      // a new pipe whose other end the child handle holds
        fd,        // a descriptor of the caller's (an opened file, a pipe end); stays open there
        inherit,   // ours
        toOutput,  // error output only: wherever standard output goes
    };
    Kind kind = Kind::null;
    int fd = -1;

    static Stream null() { return {}; }
    static Stream pipe() { return {Kind::pipe, -1}; }
    static Stream descriptor(int fd) { return {Kind::fd, fd}; }
    static Stream inherit() { return {Kind::inherit, -1}; }
    static Stream toOutput() { return {Kind::toOutput, -1}; }
};

struct SpawnOptions {
    Stream in, out, err;
    // Descriptors handed over at a given number (target, ours); every other one above 2 is closed.
    std::vector<std::pair<int, int>> keepFds;
    std::map<std::string, std::string> addEnv;         // added to (or replacing in) our environment
    std::optional<std::vector<std::string>> env;       // "NAME=value" entries instead of ours
    std::optional<std::string> cwd;
    enum class Group { same, own, session };
    Group group = Group::same;  // own: a process group of its own; session: a session of its own
    bool searchPath = false;    // argv[0] looked up on PATH when it holds no slash
};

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

// Reads fd to its end, or once the child has ended, until the output stays open past the grace.
std::string readAll(int fd, pid_t child, std::chrono::milliseconds grace = kOutputGraceAfterExit);

// Waits for the child's end: its raw wait status, or -1 when it cannot be waited for.
int waitStatus(pid_t pid);

// Waits for the child's end: its exit code, or 128 + the signal that ended it.
int waitChild(pid_t pid);

// Whether a started child still runs, without collecting it (waitChild still can, from any
// thread); false once it has ended or been collected.
bool childRunning(pid_t pid);

// A started child. Owns the caller's ends of its pipes; the child itself is not waited for on
// destruction (wait() or waitChild may run on another thread).
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    int in() const { return in_; }    // write end of its stdin pipe, else -1
    int out() const { return out_; }  // read end of its stdout pipe, else -1
    int err() const { return err_; }  // read end of its stderr pipe, else -1
    // Hands the descriptor over to the caller (-1 after).
    int releaseIn();
    int releaseOut();
    int releaseErr();
    void closeIn();

    void forEachLine(const std::function<void(std::string_view)>& handle, LineReading how = {}) const;
    std::string readAll() const { return varnok::readAll(out_, pid_); }
    bool running() const { return childRunning(pid_); }
    // The signal goes to the child's process group when it has one of its own.
    bool kill(int sig = SIGKILL) const;
    int wait() const { return waitChild(pid_); }

private:
    friend ChildProcess spawnChild(const std::vector<std::string>&, const SpawnOptions&, std::string&);
    void closeAll();
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool ownGroup_ = false;
};

// Starts argv[0] with argv. On failure the handle's pid is -1, why says what went wrong and errno
// holds the cause.
ChildProcess spawnChild(const std::vector<std::string>& argv, const SpawnOptions& opts, std::string& why);

}  // namespace varnok
