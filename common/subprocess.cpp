/*
 * Starts a child through spawnChild, then runs one poll loop that writes its stdin and reads its
 * outputs until every pipe is closed, and only then collects the exit status. Failures before the
 * child exists leave started false and put the reason in error. A passed deadline or an onLine
 * callback returning false kills the child, yet the loop goes on reading to end of file, so output
 * already in the pipes is kept.
 */
#include "common/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "common/spawn.h"
#include "common/strings.h"
#include "line_splitter.h"

namespace varnok {

namespace {

struct Pipe {
    // -1 marks an end that is closed or was never opened, so closeBoth can run after the loop has
    // closed ends itself.
    int r = -1, w = -1;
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
    SpawnOptions so;
    so.in = opts.input ? Stream::pipe() : opts.stdinFd >= 0 ? Stream::descriptor(opts.stdinFd) : Stream::null();
    so.out = Stream::pipe();
    so.err = opts.captureStderr ? Stream::pipe() : Stream::inherit();
    so.addEnv = opts.env;
    so.cwd = opts.cwd;
    so.group = opts.ownProcessGroup ? SpawnOptions::Group::own : SpawnOptions::Group::same;
    so.searchPath = true;
    std::string why;
    ChildProcess child = spawnChild(argv, so, why);
    if (child.pid() < 0) {
        res.error = argv[0] + ": " + errnoText(errno);
        return res;
    }
    const pid_t pid = child.pid();
    Pipe out{child.releaseOut(), -1}, err{child.releaseErr(), -1}, in{-1, child.releaseIn()};
    res.started = true;

    // Feed stdin and drain both outputs together so neither side blocks on a full pipe.
    std::string_view pending = opts.input ? std::string_view(*opts.input) : std::string_view();
    // POLLOUT promises only some room: a blocking write of a large input could stall while the
    // child waits for its output to be read.
    if (in.w >= 0) fcntl(in.w, F_SETFL, O_NONBLOCK);
    // Input that is present but empty still needs this close, which is how the child sees end of
    // file.
    if (in.w >= 0 && pending.empty()) close(in.w), in.w = -1;
    using Clock = std::chrono::steady_clock;
    const auto deadline = opts.killAfter ? std::optional(Clock::now() + *opts.killAfter) : std::nullopt;
    bool killed = false;
    const auto stop = [&] {
        if (killed) return;
        killed = true;
        child.kill(SIGKILL);
    };
    // Lines are not bounded here: the whole output is kept anyway.
    LineSplitter lines(SIZE_MAX, [&](std::string_view line) {
        // Lines still arrive while draining after a kill, but the callback is no longer asked.
        if (!killed && !opts.onLine(line)) stop();
    });
    char buf[65536];
    while (out.r >= 0 || err.r >= 0 || in.w >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        if (out.r >= 0) fds[n++] = {out.r, POLLIN, 0};
        if (err.r >= 0) fds[n++] = {err.r, POLLIN, 0};
        if (in.w >= 0) fds[n++] = {in.w, POLLOUT, 0};
        int timeout = -1;
        if (deadline && !killed) {
            // Rounded up: 0.4 ms left gives 1, where rounding down would give 0 and kill too
            // early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                stop();
            } else {
                // The cap of 1 << 30 ms, about 12 days, fits an int; a longer wait just goes round
                // the loop again.
                timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
            }
        }
        const int ready = poll(fds, n, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.w) {
                const ssize_t w = write(in.w, pending.data(), pending.size());
                // A partial write keeps the rest: 65536 of 100000 bytes taken leaves 34464 for
                // later rounds.
                if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
                // Other errors drop the remaining input, so the pipe is closed below and the loop
                // can still end.
                if (w < 0 && errno != EAGAIN && errno != EINTR) pending = {};
                if (pending.empty()) close(in.w), in.w = -1;
                continue;
            }
            const ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == out.r ? res.out : res.err).append(buf, static_cast<size_t>(r));
                if (fds[i].fd == out.r && opts.onLine) lines.feed(std::string_view(buf, size_t(r)));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                const bool isOut = fds[i].fd == out.r;
                if (isOut && opts.onLine) lines.finish();
                // A reference, because the loop condition and the next poll set must see the -1.
                int& fd = isOut ? out.r : err.r;
                close(fd);
                fd = -1;
            }
        }
    }
    out.closeBoth(), err.closeBoth(), in.closeBoth();

    // Waited for only after draining: a child blocked on a full pipe would never exit.
    const int status = waitStatus(pid);
    if (status < 0) {
        res.error = "waitpid: " + errnoText(errno);
        return res;
    }
    if (WIFEXITED(status)) {
        res.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // exitCode stays -1, so ok() is false.
        res.signal = WTERMSIG(status);
    }
    return res;
}

}  // namespace varnok
