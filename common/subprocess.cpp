#include "common/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/strings.h"

extern char** environ;

namespace varnok {

namespace {

struct Pipe {
    int r = -1, w = -1;
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        r = fds[0], w = fds[1];
        return true;
    }
    void closeBoth() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
        r = w = -1;
    }
};

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& opts) {
    RunResult res;
    if (argv.empty()) {
        res.error = "no program";
        return res;
    }
    Pipe out, err, in;
    if (!out.open() || (opts.captureStderr && !err.open()) || (opts.input && !in.open())) {
        res.error = "pipe: " + errnoText(errno);
        out.closeBoth(), err.closeBoth(), in.closeBoth();
        return res;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.input) {
        posix_spawn_file_actions_adddup2(&fa, in.r, 0);
    } else if (opts.stdinFd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, opts.stdinFd, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out.w, 1);
    if (opts.captureStderr) posix_spawn_file_actions_adddup2(&fa, err.w, 2);
    if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());

    // The child starts with default signal handling even when we ignore SIGPIPE.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (opts.ownProcessGroup) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos && opts.env.count(kv.substr(0, eq))) continue;
        envStore.push_back(std::move(kv));
    }
    for (const auto& [k, v] : opts.env) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(out.w), out.w = -1;
    if (err.w >= 0) close(err.w), err.w = -1;
    if (in.r >= 0) close(in.r), in.r = -1;
    if (rc != 0) {
        res.error = argv[0] + ": " + errnoText(rc);
        out.closeBoth(), err.closeBoth(), in.closeBoth();
        return res;
    }
    res.started = true;

    // Feed stdin and drain both outputs together so neither side blocks on a full pipe.
    std::string_view pending = opts.input ? std::string_view(*opts.input) : std::string_view();
    if (in.w >= 0) fcntl(in.w, F_SETFL, O_NONBLOCK);
    if (in.w >= 0 && pending.empty()) close(in.w), in.w = -1;
    using Clock = std::chrono::steady_clock;
    const auto deadline = opts.killAfter ? std::optional(Clock::now() + *opts.killAfter) : std::nullopt;
    bool killed = false;
    const auto stop = [&] {
        if (killed) return;
        killed = true;
        ::kill(opts.ownProcessGroup ? -pid : pid, SIGKILL);
    };
    size_t lineStart = 0;  // where the first line not yet handed to onLine begins in res.out
    const auto deliver = [&](bool atEnd) {
        while (!killed) {
            const size_t nl = res.out.find('\n', lineStart);
            if (nl == std::string::npos) {
                if (atEnd && lineStart < res.out.size()) {
                    if (!opts.onLine(std::string_view(res.out).substr(lineStart))) stop();
                    lineStart = res.out.size();
                }
                return;
            }
            const std::string_view line = std::string_view(res.out).substr(lineStart, nl - lineStart);
            lineStart = nl + 1;
            if (!opts.onLine(line)) stop();
        }
    };
    char buf[65536];
    while (out.r >= 0 || err.r >= 0 || in.w >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out.r >= 0) fds[n++] = {out.r, POLLIN, 0};
        if (err.r >= 0) fds[n++] = {err.r, POLLIN, 0};
        if (in.w >= 0) fds[n++] = {in.w, POLLOUT, 0};
        int timeout = -1;
        if (deadline && !killed) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                stop();
            } else {
                timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
            }
        }
        const int ready = poll(fds, n, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.w) {
                const ssize_t w = write(in.w, pending.data(), pending.size());
                if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
                if (w < 0 && errno != EAGAIN && errno != EINTR) pending = {};
                if (pending.empty()) close(in.w), in.w = -1;
                continue;
            }
            const ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == out.r ? res.out : res.err).append(buf, static_cast<size_t>(r));
                if (fds[i].fd == out.r && opts.onLine) deliver(false);
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                const bool isOut = fds[i].fd == out.r;
                if (isOut && opts.onLine) deliver(true);
                int& fd = isOut ? out.r : err.r;
                close(fd);
                fd = -1;
            }
        }
    }
    out.closeBoth(), err.closeBoth(), in.closeBoth();

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            res.error = "waitpid: " + errnoText(errno);
            return res;
        }
    }
    if (WIFEXITED(status)) {
        res.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        res.signal = WTERMSIG(status);
    }
    return res;
}

}  // namespace varnok
