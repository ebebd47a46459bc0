#include "open_folder.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace varnok::launcher::linux_backend {

bool openFolderDetached(const std::string& path) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A signal mask or handler choice of the launcher's threads must not reach the file manager,
    // and its own session keeps it alive when the launcher's process group is ended.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "VarnokQX3: cannot start xdg-open: %s\n", std::strerror(rc));
        return false;
    }
    // Waiting here would block the main thread for as long as xdg-open runs.
    std::thread([pid] {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace varnok::launcher::linux_backend
