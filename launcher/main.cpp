// VarnokQX3: the launcher application, or with "--varnok-swap <plan>" the helper that swaps the
// app bundle.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/launch_sequence.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/swap_helper.h"

// The backend this build was configured with (VARNOK_LAUNCHER_BACKEND).
#if VARNOK_BACKEND_APPKIT
#include "darwin_backend/backend.h"
#else
#include "linux_backend/backend.h"
#endif

namespace {

using namespace varnok::launcher;

#if VARNOK_BACKEND_APPKIT
std::unique_ptr<Platform> makePlatform(bool helper, int*, char***) {
    return helper ? makeAppKitHelperPlatform() : makeAppKitPlatform();
}
varnok::Ops& swapOps() { return appKitSwapOps(); }
#else
std::unique_ptr<Platform> makePlatform(bool helper, int* argc, char*** argv) {
    return helper ? makeLinuxHelperPlatform() : makeLinuxPlatform(argc, argv);
}
varnok::Ops& swapOps() { return varnok::systemOps(); }
#endif

}  // namespace

int main(int argc, char** argv) {
    const bool helper = isHelperMode(argc, argv);
    const std::string plan = helper ? argv[2] : "";
    // The helper has no window and no event loop: it never starts the toolkit.
    auto platform = makePlatform(helper, &argc, &argv);
    Settings settings = startUp(processEnvironment(), *platform, std::vector<std::string>(argv + 1, argv + argc));
    if (helper) {
        Log log(settings.logsDir);
        return runSwapHelper(*platform, *platform, settings, log, plan, {}, swapOps());
    }
    LaunchSequence sequence(*platform, std::move(settings));
    const LaunchSequence::Ending end = sequence.run();
    // No destructor may run under a step still at work (or for the failing start of a test).
    if (end.atOnce) ::_exit(end.status);
    if (end.restart) {
        // The new package's launcher, in this process's place; its folder is this one.
        std::string program = *end.restart;
        std::vector<std::string> env;
        for (const auto& [name, value] : end.restartEnv) env.push_back(name + "=" + value);
        std::vector<char*> envp, args{program.data()};
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execve(program.c_str(), args.data(), envp.data());
        ::perror("VarnokQX3: cannot start the new package");
        return 1;
    }
    return end.status;
}
