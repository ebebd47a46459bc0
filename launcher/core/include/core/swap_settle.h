// Settling a bundle swap at the launcher's start: the new app confirms its own swap, a restored or
// failed swap is cleaned up and explained, an abandoned one removed, leftover staging folders
// deleted. A plan of another app or version is left alone.
#pragma once

#include <optional>
#include <string>

#include "core/log.h"
#include "core/settings.h"
#include "core/texts.h"
#include "desktop_facts.h"
#include "process_table.h"

namespace varnok::launcher {

struct Settlement {
    std::optional<std::string> notice;  // shown to the player before the launch goes on
    bool failStartForTest = false;      // VARNOK_TEST_FAIL_START matched: end with status 70
};

// Never fails; file errors are ignored.
Settlement settleSwap(const DesktopFacts& desktop, const ProcessTable& processes, const Settings& settings,
                      const Log& log, const Texts& texts);

}  // namespace varnok::launcher
