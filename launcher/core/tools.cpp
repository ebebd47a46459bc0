#include "core/tools.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/strings.h"

extern char** environ;

namespace varnok::launcher {

namespace {

using Clock = std::chrono::steady_clock;

// How often a running child is looked at while its output is quiet.
constexpr int kChildCheckMs = 100;

// Reads fd to its end, handing each piece to take as it arrives. With a child, reading also ends
// once the child has ended and the output has stayed open for the grace since: true then.
bool readPieces(int fd, pid_t child, std::chrono::milliseconds grace,
                const std::function<void(std::string_view)>& take) {
    char buf[65536];
    std::optional<Clock::time_point> endedAt;
    while (true) {
        int timeout = -1;
        if (child > 0) {
            if (!endedAt && !childRunning(child)) endedAt = Clock::now();
            if (endedAt) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(grace - (Clock::now() - *endedAt));
                if (left.count() <= 0) return true;
                timeout = int(std::min<long long>(left.count(), kChildCheckMs));
            } else {
                timeout = kChildCheckMs;
            }
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        take(std::string_view(buf, size_t(n)));
    }
}

std::string readToEnd(int fd, pid_t child) {
    std::string out;
    (void)readPieces(fd, child, kOutputGraceAfterExit, [&](std::string_view piece) { out.append(piece); });
    return out;
}

}  // namespace

bool startChild(const std::string& program, const std::vector<std::string>& args, ErrorOutput errMode, int errFd,
                Child& child, std::string& why) {
    return startChild(program, args, ChildSetup{errMode, errFd, false, std::nullopt}, child, why);
}

bool startChild(const std::string& program, const std::vector<std::string>& args, const ChildSetup& setup,
                Child& child, std::string& why) {
    int p[2] = {-1, -1};
    if (!setup.outputToNull && ::pipe2(p, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (setup.outputToNull) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    }
    switch (setup.err) {
        case ErrorOutput::discard: posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0); break;
        case ErrorOutput::withOutput:
            if (setup.outputToNull) {
                posix_spawn_file_actions_adddup2(&fa, 1, 2);
            } else {
                posix_spawn_file_actions_adddup2(&fa, p[1], 2);
            }
            break;
        case ErrorOutput::toFd: posix_spawn_file_actions_adddup2(&fa, setup.errFd, 2); break;
        case ErrorOutput::inherit: break;
    }
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argvStore{program};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    if (setup.env) {
        envStore = *setup.env;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), setup.env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    if (p[1] >= 0) ::close(p[1]);
    if (rc != 0) {
        if (p[0] >= 0) ::close(p[0]);
        why = program + ": " + std::strerror(rc);
        return false;
    }
    child.pid = pid;
    child.out = p[0];
    return true;
}

void forEachLine(int fd, const std::function<void(std::string_view)>& handle, const LineReading& how) {
    auto note = [&](const std::string& what) {
        if (how.note) how.note(what);
    };
    std::string line;       // the current line so far, never more than maxLine bytes
    bool dropping = false;  // inside a line over the bound: skipped up to its line feed
    const bool cut = readPieces(fd, how.child, how.grace, [&](std::string_view piece) {
        // Only the new bytes are searched for a line feed.
        while (!piece.empty()) {
            const size_t nl = piece.find('\n');
            const std::string_view part = piece.substr(0, nl);
            if (!dropping && line.size() + part.size() > how.maxLine) {
                dropping = true;
                std::string().swap(line);
                note("a line over " + std::to_string(how.maxLine) + " bytes dropped");
            }
            if (!dropping) {
                if (nl != std::string_view::npos && line.empty()) {
                    handle(part);
                } else {
                    line.append(part);
                    if (nl != std::string_view::npos) {
                        handle(line);
                        line.clear();
                    }
                }
            }
            if (nl == std::string_view::npos) break;
            dropping = false;
            piece.remove_prefix(nl + 1);
        }
    });
    if (cut) {
        note("still open " + std::to_string(how.grace.count()) +
             " ms after the program ended, held by a program it started; reading stopped");
    }
}

int waitChild(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

bool childRunning(pid_t pid) {
    if (pid < 1) return false;
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return false;  // collected already
    }
    return info.si_pid == 0;
}

Captured runCapture(const std::string& program, const std::vector<std::string>& args) {
    Child c;
    std::string why;
    if (!startChild(program, args, ErrorOutput::discard, -1, c, why)) return {};
    Captured r;
    r.output = readToEnd(c.out, c.pid);
    ::close(c.out);
    r.status = waitChild(c.pid);
    return r;
}

Captured runTool(const std::string& path, const std::vector<std::string>& args) {
    Child c;
    std::string why;
    if (!startChild(path, args, ErrorOutput::withOutput, -1, c, why)) return {-1, why};
    const std::string raw = readToEnd(c.out, c.pid);
    ::close(c.out);
    Captured r;
    r.status = waitChild(c.pid);
    r.output = std::string(trimAscii(repairedUtf8(raw)));
    return r;
}

}  // namespace varnok::launcher
