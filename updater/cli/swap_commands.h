// The Linux package swap commands, handed over by the package-channel dispatcher once the common
// start has run (flags parsed, platform checked, channel state opened, interrupted swap repaired,
// feed created).
#pragma once

#include <string>

#include "command.h"
#include "common/error.h"
#include "context.h"

namespace varnok {

// Each returns 0 on success, else the error.
Outcome xplatApply(XplatContext& ctx);
Outcome xplatRollback(XplatContext& ctx);
Outcome xplatConfirm(XplatContext& ctx);

// Repairs an interrupted package swap (RecoverSwap). Called on Linux platforms right after the
// channel state was opened and its lock taken (never without it), before the feed exists. Returns the line xplat-recover prints on
// stdout (empty when there was nothing to recover), or the error: fatal for xplat-apply,
// xplat-rollback and xplat-recover, a warning on stderr for the other commands.
Result<std::string> recoverSwapHook(XplatContext& ctx);

}  // namespace varnok
