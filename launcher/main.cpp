// VarnokQX3: the launcher application, or with "--varnok-swap <plan>" the helper that swaps the
// app bundle.
#include <string>

#include "core/launch_sequence.h"
#include "core/log.h"
#include "core/settings.h"
#include "linux_backend/backend.h"

int main(int argc, char** argv) {
    using namespace varnok::launcher;
    const bool helper = isHelperMode(argc, argv);
    const std::string plan = helper ? argv[2] : "";
    auto platform = makeLinuxPlatform(&argc, &argv);
    Settings settings = startUp(processEnvironment(), *platform);
    if (helper) {
        // The bundle swap arrives with the self-update; until then the helper refuses its plan.
        Log log(settings.logsDir);
        log("swap helper: not built yet, plan " + plan + " left as it is");
        return 70;
    }
    LaunchSequence sequence(*platform, std::move(settings));
    return sequence.run();
}
