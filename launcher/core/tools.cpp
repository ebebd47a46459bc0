/*
 * Starts child processes, collects their output and ends those still running. runCapture and
 * runTool both build on startChild: they read the pipe to its end, close it and then reap the
 * child. Separately, WatchedChild keeps a pid in a mutex-guarded set for as long as the object
 * lives, and endWatchedChildren works on a copy of that set.
 */
#include "core/tools.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "common/strings.h"

namespace varnok::launcher {

// On success the caller owns the child: it must close the output descriptor and wait for the pid,
// as runCapture does.
Expected<Child> startChild(const std::string& program, const std::vector<std::string>& args, const ChildSetup& setup) {
    SpawnOptions so;
    so.out = setup.outputToNull ? Stream::null() : Stream::pipe();
    switch (setup.err) {
        case ErrorOutput::discard: so.err = Stream::null(); break;
        case ErrorOutput::withOutput: so.err = Stream::toOutput(); break;
        case ErrorOutput::toFd: so.err = Stream::descriptor(setup.errFd); break;
        case ErrorOutput::inherit: so.err = Stream::inherit(); break;
    }
    so.env = setup.env;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string why;
    ChildProcess started = spawnChild(argv, so, why);
    if (started.pid() < 0) return failure(std::move(why));
    Child child;
    child.pid = started.pid();
    child.out = started.releaseOut();
    return child;
}

Captured runCapture(const std::string& program, const std::vector<std::string>& args) {
    const auto started = startChild(program, args);
    if (!started) return {};
    const Child c = *started;
    Captured r;
    // Read before waiting: a child that has filled the pipe blocks until someone reads, so waiting
    // first could hang both sides.
    r.output = readAll(c.out, c.pid);
    ::close(c.out);
    r.status = waitChild(c.pid);
    return r;
}

// Unlike runCapture, this merges error output into the result, repairs its UTF-8 and trims it, so
// callers can put it straight into a message. A failed start gives status -1 and the reason as
// output.
Captured runTool(const std::string& path, const std::vector<std::string>& args) {
    const auto started = startChild(path, args, {.err = ErrorOutput::withOutput});
    if (!started) return {-1, started.error().text};
    const Child c = *started;
    const std::string raw = readAll(c.out, c.pid);
    ::close(c.out);
    Captured r;
    r.status = waitChild(c.pid);
    r.output = std::string(trimAscii(repairedUtf8(raw)));
    return r;
}

namespace {

std::mutex watchedMutex;
// Callers must hold watchedMutex for as long as they use the returned set.
std::set<pid_t>& watched() {
    static std::set<pid_t> pids;
    return pids;
}

// Whether pid has ended; reaps it when it is this process's zombie. A child some other thread
// reaped already counts as ended.
bool ended(pid_t pid) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

WatchedChild::WatchedChild(pid_t pid) : pid_(pid) {
    std::lock_guard<std::mutex> l(watchedMutex);
    watched().insert(pid_);
}

WatchedChild::~WatchedChild() {
    std::lock_guard<std::mutex> l(watchedMutex);
    watched().erase(pid_);
}

void endWatchedChildren(std::chrono::milliseconds grace) {
    std::set<pid_t> pids;
    {
        std::lock_guard<std::mutex> l(watchedMutex);
        // Copied so that the mutex is not held during the wait below, which would block every
        // WatchedChild being made or destroyed meanwhile.
        pids = watched();
    }
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    // One deadline serves all children: with a grace of 2000 ms, three stubborn ones take about 2
    // seconds together, not 6.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (pid_t pid : pids) {
        while (!ended(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended(pid)) ::kill(pid, SIGKILL);
    }
}

}  // namespace varnok::launcher
