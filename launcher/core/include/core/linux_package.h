// The Linux package's own steps, each run through the package's varnok-update: an interrupted
// swap settled at start, whether this start is the first of a package just swapped in, its
// confirmation once it has brought the game up, the way back to the package it replaced, and the
// desktop entry a player can install for it.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/swap_prepare.h"

namespace varnok::launcher {

// The package version: `varnok-update version` cut before the first "-"; empty when unreadable.
std::string packageVersion(const Settings& settings);

// xplat-recover: finishes or undoes a package swap that a crash interrupted. Its output goes to
// the log; a failure is logged and the launch goes on (every later swap refuses while it is open).
void settleInterruptedSwap(const SwapContext& ctx);

// The last swap put this package (version) in this folder: it replaced `from` and has not yet
// confirmed itself.
struct FreshPackage {
    std::string from;
    std::string to;
};
std::optional<FreshPackage> freshPackage(const Settings& settings, const std::string& version);

// xplat-confirm: the new package has started the game; the copy it replaced goes.
void confirmPackage(const SwapContext& ctx);

// xplat-rollback: the kept package back in this folder. Fails with the updater's message.
Expected<> rollbackPackage(const SwapContext& ctx);

// The environment a restarted launcher gets: this one, with VARNOK_TEST_ANSWERS_AFTER_SWAP (or
// nothing) as the scripted answers, so a test's answers are not given twice.
Environment restartEnvironment(const Environment& env);

// The desktop entry of the package folder: a menu item that starts its launcher.
std::string desktopEntry(const std::string& packageDir);

// Writes the desktop entry into the player's applications folder ($XDG_DATA_HOME/applications,
// else ~/.local/share/applications) as VarnokQX3.desktop, replacing an older one whole. Returns
// its path.
Expected<std::string> installDesktopEntry(const Settings& settings, const DesktopFacts& desktop);

}  // namespace varnok::launcher
