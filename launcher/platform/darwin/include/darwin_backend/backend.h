// The AppKit side of the launcher's platform seam (Objective-C++, manual reference counting):
// AppKit and Foundation on macOS, and the same sources on GNUstep elsewhere.
#pragma once

#include <memory>

#include "fs/ops.h"
#include "platform.h"

namespace varnok::launcher {

// Makes the application (NSApp) for the process. Application mode only.
std::unique_ptr<Platform> makeAppKitPlatform();

// Helper mode (the bundle swap): the process table, the tools and the bundle facts, without an
// NSApplication and without handling of signals, so the system's defaults apply.
std::unique_ptr<Platform> makeAppKitHelperPlatform();

// The operations the swap helper exchanges the bundles with.
Ops& appKitSwapOps();

}  // namespace varnok::launcher
