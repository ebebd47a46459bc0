/*
 * Starts programs with posix_spawn, reads their output and waits for them. spawnChild sets up
 * descriptors, environment, signals and process group, and returns a ChildProcess that owns our
 * ends of the pipes. Both forEachLine and readAll read through readPieces, which can also watch
 * the child, so that a grandchild holding the pipe open cannot block the reader forever; the line
 * reader cuts the pieces up with LineSplitter. Watching does not collect the child: its status
 * still has to be fetched with waitStatus or waitChild, as ChildProcess closes descriptors but
 * neither waits nor kills.
 */
#include "common/spawn.h"

#include "line_splitter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace varnok {

namespace {

// A pipe whose ends reach no child.
int cloexecPipe(int p[2]) {
#if defined(__APPLE__)
    // No pipe2 there. Apple's spawn closes every descriptor no action names, so a child started
    // by another thread between pipe and fcntl gets nothing of it either.
    if (::pipe(p) != 0) return -1;
    for (int i = 0; i < 2; ++i) ::fcntl(p[i], F_SETFD, FD_CLOEXEC);
    return 0;
#else
    return ::pipe2(p, O_CLOEXEC);
#endif
}

using Clock = std::chrono::steady_clock;

// How often a running child is looked at while its output is quiet.
constexpr int kChildCheckMs = 100;

// Resetting fd to -1 makes a second call harmless; closing the same number twice could hit a
// descriptor opened in between.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads fd to its end, handing each piece to take as it arrives. With a child, reading also ends
// once the child has ended and the output has stayed open for the grace since: true then.
bool readPieces(int fd, pid_t child, std::chrono::milliseconds grace,
                const std::function<void(std::string_view)>& take) {
    char buf[65536];
    std::optional<Clock::time_point> endedAt;
    while (true) {
        // Without a child to watch, poll waits without limit for data or the end of the stream.
        int timeout = -1;
        if (child > 0) {
            if (!endedAt && !childRunning(child)) endedAt = Clock::now();
            if (endedAt) {
                // Rounded up, so a remaining 0.4 ms counts as 1 ms instead of ending the grace
                // early. With a grace of 250 ms, 20 ms after the end was noticed 230 are left and
                // poll waits 100; after 180 ms it waits the last 70.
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
        // Nothing arrived in time: go round again to look at the child and the grace.
        if (ready == 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero means that every write end is closed; a read error ends the reading in the same
        // way.
        if (n <= 0) return false;
        take(std::string_view(buf, size_t(n)));
    }
}

}  // namespace

void LineSplitter::feed(std::string_view piece) {
    while (!piece.empty()) {
        const size_t nl = piece.find('\n');
        const std::string_view part = piece.substr(0, nl);
        // The bound is tested before anything is appended, so line_ never outgrows it; a line of
        // exactly maxLine_ bytes still passes. With a bound of 5, "abc" is held, then "defg" makes
        // 7 and the line is dropped. As dropping_ stays set up to the line feed, each such line is
        // noted once.
        if (!dropping_ && line_.size() + part.size() > maxLine_) {
            dropping_ = true;
            // Swapping with an empty string gives the memory back, which clear would keep.
            std::string().swap(line_);
            if (note_) note_("a line over " + std::to_string(maxLine_) + " bytes dropped");
        }
        if (!dropping_) {
            // A line that lies whole within the piece is handed over without a copy. The view
            // points into the reader's buffer, so the handler must copy what it wants to keep.
            if (nl != std::string_view::npos && line_.empty()) {
                handle_(part);
            } else {
                line_.append(part);
                if (nl != std::string_view::npos) {
                    handle_(line_);
                    line_.clear();
                }
            }
        }
        if (nl == std::string_view::npos) break;
        // The line feed ends a dropped line as well, so the next one starts afresh.
        dropping_ = false;
        piece.remove_prefix(nl + 1);
    }
}

// A line being dropped is not handed over. The state is reset, so the splitter can take another
// stream.
void LineSplitter::finish() {
    if (!dropping_ && !line_.empty()) handle_(line_);
    line_.clear();
    dropping_ = false;
}

void forEachLine(int fd, const std::function<void(std::string_view)>& handle, const LineReading& how) {
    // how.note may be unset, so the calls go through this check.
    const auto note = [&](const std::string& what) {
        if (how.note) how.note(what);
    };
    LineSplitter lines(how.maxLine, handle, note);
    const bool cut = readPieces(fd, how.child, how.grace, [&](std::string_view piece) { lines.feed(piece); });
    if (cut) {
        note("still open " + std::to_string(how.grace.count()) +
             " ms after the program ended, held by a program it started; reading stopped");
    }
}

// Returns what arrived up to the end of the stream, a read error or the end of the grace.
std::string readAll(int fd, pid_t child, std::chrono::milliseconds grace) {
    std::string out;
    (void)readPieces(fd, child, grace, [&](std::string_view piece) { out.append(piece); });
    return out;
}

// Blocks until the child ends and collects it, which works once per child. Returns the raw wait
// status, to be taken apart with the W macros, or -1 when the child cannot be waited for.
int waitStatus(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return st;
}

// Folds both kinds of ending into one number as shells do: exit status 3 gives 3, SIGKILL (9)
// gives 137. A program that itself exits with 137 looks the same.
int waitChild(pid_t pid) {
    const int st = waitStatus(pid);
    if (st < 0) return -1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

bool childRunning(pid_t pid) {
    if (pid < 1) return false;
    siginfo_t info{};
    // WNOWAIT leaves the ended child uncollected, so that a later waitStatus still gets its
    // status; WNOHANG makes this a mere look.
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return false;  // collected already
    }
    // While the child runs, waitid succeeds without filling in a process, so si_pid is still 0.
    return info.si_pid == 0;
}

// Goes through the assignment, which first closes what in_, out_ and err_ hold, so these need to
// start out as -1.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

// Closes the descriptors held so far, then takes those of o and leaves -1 behind, so each is
// closed by one owner only. A child this object stood for before is neither killed nor waited for.
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        closeAll();
        pid_ = std::exchange(o.pid_, -1);
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        ownGroup_ = o.ownGroup_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { closeAll(); }

void ChildProcess::closeAll() {
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
}

// The caller becomes the owner and must close the descriptor; the destructor no longer sees it.
int ChildProcess::releaseIn() { return std::exchange(in_, -1); }
int ChildProcess::releaseOut() { return std::exchange(out_, -1); }
int ChildProcess::releaseErr() { return std::exchange(err_, -1); }
// Closing our write end is what lets a child that reads its input to the end finish.
void ChildProcess::closeIn() { closeFd(in_); }

void ChildProcess::forEachLine(const std::function<void(std::string_view)>& handle, LineReading how) const {
    // Naming the child turns on the grace in readPieces, whatever the caller had set there.
    how.child = pid_;
    varnok::forEachLine(out_, handle, how);
}

// A negative number signals the whole process group. The check matters because kill gives 0 and -1
// a far wider reach than one child. pid_ is not cleared when the child is collected, so call this
// only before that, as the system may reuse the number.
bool ChildProcess::kill(int sig) const {
    if (pid_ < 1) return false;
    return ::kill(ownGroup_ ? -pid_ : pid_, sig) == 0;
}

namespace {

// Every descriptor the caller hands over is first copied above all target numbers, close-on-exec:
// a source that is itself a target (or dup2 onto itself, which keeps close-on-exec) cannot clash.
struct HandOver {
    std::vector<int> copies;
    // Runs on every way out of spawnChild, so our copies of the child's ends are closed whether or
    // not the start worked.
    ~HandOver() {
        for (int fd : copies) ::close(fd);
    }
    int copy(int fd, int above) {
        // Takes the lowest free number from above upwards, which keeps the copies clear of all
        // targets.
        const int c = ::fcntl(fd, F_DUPFD_CLOEXEC, above);
        if (c >= 0) copies.push_back(c);
        return c;
    }
};

}  // namespace

ChildProcess spawnChild(const std::vector<std::string>& argv, const SpawnOptions& opts, std::string& why) {
    ChildProcess child;
    if (argv.empty()) {
        why = "no program";
        return child;
    }
    int top = 2;  // the highest descriptor number the child keeps
    for (const auto& [target, source] : opts.keepFds) top = std::max(top, target);
    // With targets 3 and 12, top is 12 and copies start at 13; without targets, top is 2 and they
    // start at 10.
    const int above = std::max(10, top + 1);

    HandOver handOver;
    int childEnds[3] = {-1, -1, -1};  // our copies of what becomes the child's 0, 1, 2
    int parentEnds[3] = {-1, -1, -1};
    const Stream* streams[3] = {&opts.in, &opts.out, &opts.err};
    // Closes our pipe ends, which no ChildProcess owns yet. errno is set last because closing may
    // change it.
    auto fail = [&](int code, const std::string& what) {
        why = what + ": " + std::strerror(code);
        for (int& fd : parentEnds) closeFd(fd);
        errno = code;
        return ChildProcess();
    };
    for (int i = 0; i < 3; ++i) {
        const Stream& s = *streams[i];
        if (s.kind == Stream::Kind::pipe) {
            int p[2];
            if (cloexecPipe(p) != 0) return fail(errno, "pipe");
            // The original child end is closed with the copies. If our process kept a write end of
            // the output open, reading would never reach the end of the stream.
            handOver.copies.push_back(i == 0 ? p[0] : p[1]);
            parentEnds[i] = i == 0 ? p[1] : p[0];
            childEnds[i] = handOver.copy(i == 0 ? p[0] : p[1], above);
            if (childEnds[i] < 0) return fail(errno, "dup");
        } else if (s.kind == Stream::Kind::fd) {
            childEnds[i] = handOver.copy(s.fd, above);
            if (childEnds[i] < 0) return fail(errno, "descriptor " + std::to_string(s.fd));
        }
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the child in the order added, so output is in place before error is
    // pointed at it by toOutput.
    for (int i = 0; i < 3; ++i) {
        switch (streams[i]->kind) {
            case Stream::Kind::null:
                posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stream::Kind::pipe:
            case Stream::Kind::fd: posix_spawn_file_actions_adddup2(&fa, childEnds[i], i); break;
            case Stream::Kind::toOutput:
                if (i == 2) posix_spawn_file_actions_adddup2(&fa, 1, 2);
                break;
            case Stream::Kind::inherit: break;
        }
    }
    // Marks which numbers up to top are wanted. Targets index this vector, so they must not be
    // negative.
    std::vector<bool> kept(size_t(top) + 1, false);
    for (const auto& [target, source] : opts.keepFds) {
        const int c = handOver.copy(source, above);
        if (c < 0) {
            const int code = errno;
            posix_spawn_file_actions_destroy(&fa);
            return fail(code, "descriptor " + std::to_string(source));
        }
        // Comes after the stream actions, so a target of 0, 1 or 2 replaces that stream.
        posix_spawn_file_actions_adddup2(&fa, c, target);
        kept[size_t(target)] = true;
    }
    // Descriptors without close-on-exec (a pipe of another thread's child, a lock) must not live
    // on in the child.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    // Apple's spawn closes every descriptor no action names, 0-2 as well, so an inherited stream
    // is named; closing one that is not open would fail the spawn, so nothing else is closed here.
    for (int i = 0; i < 3; ++i) {
        if (streams[i]->kind == Stream::Kind::inherit) posix_spawn_file_actions_addinherit_np(&fa, i);
    }
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    // Closes the gaps between the targets, then everything above top, including the copies; this
    // must follow the dup2 actions that read from them. With targets 3 and 5, it closes 4 and then
    // 6 upwards.
    for (int fd = 3; fd <= top; ++fd) {
        if (!kept[size_t(fd)]) posix_spawn_file_actions_addclose(&fa, fd);
    }
    posix_spawn_file_actions_addclosefrom_np(&fa, top + 1);
#endif
    if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());

    // Our signal mask and ignored signals (SIGPIPE, a thread's blocked set) must not reach it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (opts.group == SpawnOptions::Group::own) {
        // Group 0 means a new group numbered like the child's pid, which ChildProcess::kill relies
        // on when it signals -pid_. A new session brings such a group too.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    } else if (opts.group == SpawnOptions::Group::session) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> envStore;
    // A given env replaces our environment entirely; otherwise ours is copied without the names
    // that addEnv sets, so no name appears twice.
    if (opts.env) {
        envStore = *opts.env;
    } else {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq != std::string::npos && opts.addEnv.count(kv.substr(0, eq))) continue;
            envStore.push_back(std::move(kv));
        }
    }
    for (const auto& [k, v] : opts.addEnv) {
        // The "=" belongs to the comparison: adding A removes A=1 but leaves AB=3.
        if (opts.env) std::erase_if(envStore, [&](const std::string& e) { return e.starts_with(k + "="); });
        envStore.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    // Pointers are taken only once envStore is complete, since a push_back could move the strings
    // they point to.
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The spawn calls want writable char pointers, so they get a copy of argv that lives until the
    // call returns.
    std::vector<std::string> argStore = argv;
    std::vector<char*> args;
    for (auto& a : argStore) args.push_back(a.data());
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = opts.searchPath ? posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data())
                                   : posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno, so rc goes to fail directly.
    if (rc != 0) return fail(rc, argv[0]);
    child.pid_ = pid;
    child.in_ = parentEnds[0];
    child.out_ = parentEnds[1];
    child.err_ = parentEnds[2];
    child.ownGroup_ = opts.group != SpawnOptions::Group::same;
    return child;
}

}  // namespace varnok
