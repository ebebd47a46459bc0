// Preparing a bundle swap in the running launcher: a verified copy staged beside the target, the
// plan written, and the helper started that carries out the exchange once the launcher has quit.
#pragma once

#include <string>

#include "core/log.h"
#include "core/processes.h"
#include "core/settings.h"
#include "core/swap_plan.h"
#include "core/texts.h"
#include "platform.h"

namespace varnok::launcher {

// What the self-update and the swap steps work with.
struct SwapContext {
    Platform& platform;
    const Settings& settings;
    const Log& log;
    const Texts& texts;
    CloseWaits closeWaits{};  // tests shorten them
};

// The new app's environment: every VARNOK_* variable of env except the two answer lists, and
// VARNOK_TEST_ANSWERS_AFTER_SWAP's value under the name VARNOK_TEST_ANSWERS.
Environment newAppEnvironment(const Environment& env);

// Stages source for target (op "update" or "install", versions from -> to) and starts the helper.
// On failure nothing installed has changed, no helper runs and the staging folder is gone.
Expected<> prepareSwap(SwapContext& ctx, const std::string& op, const std::string& source, const std::string& target,
                       const std::string& from, const std::string& to);

// The descriptor on which the helper receives the swap lock.
inline constexpr int kHelperLockFd = 3;

// Starts `<own executable> --varnok-swap <planFile>` in a session of its own: stdin /dev/null,
// stdout and stderr appended to logs/swap-helper.log, the swap lock (when lockFd is one) as
// descriptor 3, nothing else inherited.
Expected<> spawnSwapHelper(const SwapContext& ctx, const std::string& planFile, int lockFd = -1);

// `open -n --env K=V ... app` (variables in name order); fails, and logs, when open did not end with
// status 0.
Expected<> openApp(const DesktopFacts& desktop, const Log& log, const std::string& app, const Environment& env);

}  // namespace varnok::launcher
