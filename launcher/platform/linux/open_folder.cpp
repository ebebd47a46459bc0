#include "open_folder.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "bundle/bundle.h"
#include "common/spawn.h"

namespace varnok::launcher::linux_backend {

namespace {

bool startDetached(const std::string& program, std::vector<std::string> args, bool searchPath) {
    // Its own session keeps it alive when the launcher's process group is ended.
    SpawnOptions so;
    so.in = so.out = so.err = Stream::inherit();
    so.group = SpawnOptions::Group::session;
    so.searchPath = searchPath;
    args.insert(args.begin(), program);
    std::string why;
    const ChildProcess child = spawnChild(args, so, why);
    const pid_t pid = child.pid();
    if (pid < 0) {
        std::fprintf(stderr, "VarnokQX3: cannot start %s\n", why.c_str());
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
    return startDetached(bundleExecutable(bundle), {}, false);
}

}  // namespace varnok::launcher::linux_backend
