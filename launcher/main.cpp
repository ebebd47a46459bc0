// VarnokQX3: the launcher application, or with "--varnok-swap <plan>" the helper that swaps the
// app bundle.
#include <string>

#include "core/launch_sequence.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/swap_helper.h"
#include "linux_backend/backend.h"

int main(int argc, char** argv) {
    using namespace varnok::launcher;
    const bool helper = isHelperMode(argc, argv);
    const std::string plan = helper ? argv[2] : "";
    // The helper has no window and no event loop: it never starts the toolkit.
    auto platform = helper ? makeLinuxHelperPlatform() : makeLinuxPlatform(&argc, &argv);
    Settings settings = startUp(processEnvironment(), *platform);
    if (helper) {
        Log log(settings.logsDir);
        return runSwapHelper(*platform, *platform, settings, log, plan);
    }
    LaunchSequence sequence(*platform, std::move(settings));
    return sequence.run();
}
