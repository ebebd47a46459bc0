// VarnokQX3: the launcher application, or with "--varnok-swap <plan>" the helper that swaps the
// app bundle.
#include <unistd.h>

#include <string>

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
    Settings settings = startUp(processEnvironment(), *platform);
    if (helper) {
        Log log(settings.logsDir);
        return runSwapHelper(*platform, *platform, settings, log, plan, {}, swapOps());
    }
    LaunchSequence sequence(*platform, std::move(settings));
    const LaunchSequence::Ending end = sequence.run();
    // No destructor may run under a step still at work (or for the failing start of a test).
    if (end.atOnce) ::_exit(end.status);
    return end.status;
}
