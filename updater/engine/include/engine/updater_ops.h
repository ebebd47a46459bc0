// The toolkit's operations seam as the updater's commands hand it on: the file operations plus
// the one question about the machine that tests answer on request, whether a game client runs.
// Commands build the engine's running-client probe from the same object.
#pragma once

#include "fs/ops.h"

namespace varnok {

class UpdaterOps : public Ops {
public:
    virtual bool gameRunning();
};

// The real operations and the real probe (GameRunning).
UpdaterOps& updaterOps();

}  // namespace varnok
