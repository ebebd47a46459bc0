#include "open_folder.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace varnok::launcher::linux_backend {

namespace {

bool startDetached(const std::string& program, std::vector<std::string> args, bool searchPath) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A signal mask or handler choice of the launcher's threads must not reach the started program,
    // and its own session keeps it alive when the launcher's process group is ended.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = searchPath ? posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ)
                              : posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "VarnokQX3: cannot start %s: %s\n", program.c_str(), std::strerror(rc));
        return false;
    }
    // Waiting here would block the main thread for as long as the program runs.
    std::thread([pid] {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace

bool openFolderDetached(const std::string& path) {
    return startDetached("xdg-open", {path}, true);
}

bool openApplicationDetached(const std::string& bundle) {
    const std::filesystem::path b(bundle);
    const std::string name = (b.has_filename() ? b : b.parent_path()).stem().string();
    return startDetached(bundle + "/Contents/MacOS/" + name, {}, false);
}

}  // namespace varnok::launcher::linux_backend
