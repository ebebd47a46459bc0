/*
 * Forwards the running-game check and hands out one shared instance, built on first use.
 */
#include "engine/updater_ops.h"

#include "engine/running_probe.h"

namespace varnok {

bool UpdaterOps::gameRunning() { return GameRunning(); }

UpdaterOps& updaterOps() {
    static UpdaterOps real;
    return real;
}

}  // namespace varnok
