/*
 * Starts an Xvfb process and learns its display number through a pipe that the child sees as
 * descriptor 3. state_ stays failed until a number has arrived, so an early return needs no extra
 * marking, and the destructor ends and reaps the child.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace varnok::testing {

Xvfb::Xvfb(bool endWithLastClient) {
    std::string binary;
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        if (::access((std::string(dir) + "/Xvfb").c_str(), X_OK) == 0) {
            binary = std::string(dir) + "/Xvfb";
            break;
        }
    }
    if (binary.empty()) {
        state_ = State::notInstalled;
        return;
    }
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the server; it inherits the copy made at
    // descriptor 3.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{binary, "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    if (endWithLastClient) args.push_back("-terminate");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, fds[1], 3);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, binary.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    ::close(fds[1]);
    if (rc != 0) {
        pid_ = 0;
        ::close(fds[0]);
        return;
    }
    // It writes the display number once it accepts connections (up to half a minute).
    std::string number;
    // The 30 seconds apply to each byte. If the server dies early, read returns 0 and ends the
    // loop, which works because the parent has closed its own write end.
    pollfd pfd{fds[0], POLLIN, 0};
    char c;
    while (::poll(&pfd, 1, 30000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // pid_ is already set here, so the destructor still stops a server that never reported a
    // number.
    if (number.empty()) return;
    display_ = ":" + number;
    state_ = State::running;
}

Xvfb::~Xvfb() {
    // A pid of 0 would make kill signal the test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace varnok::testing
