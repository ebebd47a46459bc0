/*
 * Forks twice around fn: the outer child makes the namespaces, the inner one becomes their first
 * process and runs fn, and the exit status travels back through both waits.
 */
#include "support/pid_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace varnok::testing {

int inPidNamespace(const std::function<int()>& fn) {
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t outer = fork();
    if (outer == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(255);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(255);
        // unshare puts later children, not the caller, into the new PID namespace, hence the
        // second fork.
        const pid_t first = fork();
        if (first == 0) {
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(255);
            const int result = fn();
            std::fflush(nullptr);
            _exit(result);
        }
        int st = 0;
        waitpid(first, &st, 0);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 255);
    }
    int st = 0;
    waitpid(outer, &st, 0);
    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 255;
    // A result of 255 from fn itself also comes back as -1.
    return code == 255 ? -1 : code;
}

}  // namespace varnok::testing
