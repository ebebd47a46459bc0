// The launcher's own updates: the offer to install itself into Applications, the disk-image
// install, and the check for a newer launcher package through the updater's package channel.
#pragma once

#include <string>

#include "core/swap_prepare.h"
#include "core/ui.h"

namespace varnok::launcher {

// Offers once per location and version to copy the running app into the install folder. True:
// the launch goes on; false: the launcher quits (the helper completes the install).
bool selfInstallCheck(SwapContext& ctx, UI& ui);

// Checks the image against the signed hash, mounts it privately, verifies the app inside and
// hands it to prepareSwap (op "update"). The image is detached again whatever happens.
Expected<> installFromDMG(SwapContext& ctx, const std::string& image, const std::string& sha256,
                          const std::string& version);

// How the check for a newer package ended: the launch goes on, the launcher quits (declined
// required update, failure, or the helper finishes a macOS update), or the launcher starts again
// from the new Linux package that now stands in its folder.
enum class SelfUpdateOutcome { goOn, quit, restart };

// Asks the updater for a newer launcher package and acts on the answer.
SelfUpdateOutcome xplatCheck(SwapContext& ctx, UI& ui);

}  // namespace varnok::launcher
