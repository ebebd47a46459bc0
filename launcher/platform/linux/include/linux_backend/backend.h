// The Linux side of the launcher's platform seam: GTK 3 for the window and alerts, /proc and
// POSIX calls for the rest.
#pragma once

#include <memory>

#include "platform.h"

namespace varnok::launcher {

// Initialises GTK for the process (argc/argv as main got them; GTK may take its own options out
// of them). Application mode only; never fails for want of a display until a window is built.
std::unique_ptr<Platform> makeLinuxPlatform(int* argc, char*** argv);

// Helper mode (the bundle swap): the process table, the tools and the bundle facts, without GTK
// and without handling of signals, so the system's defaults apply.
std::unique_ptr<Platform> makeLinuxHelperPlatform();

}  // namespace varnok::launcher
