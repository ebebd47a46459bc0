// A whole backend: everything the launcher needs from the system it runs on, in three seams.
// The launcher's logic (launcher/core) is written once against them and each part of it takes
// only the seams it uses; each system has a backend folder beside these headers (linux/ here:
// GTK 3 and /proc; macOS: AppKit and Foundation, see docs/macos-backend.md). The core never
// includes a backend; main() picks the one that was built.
#pragma once

#include "desktop_facts.h"
#include "process_table.h"
#include "ui_host.h"

namespace varnok::launcher {

class Platform : public UiHost, public DesktopFacts, public ProcessTable {};

}  // namespace varnok::launcher
