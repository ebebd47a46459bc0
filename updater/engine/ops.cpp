/*
 * Ops itself forwards to the real renames and probe, so a subclass overrides only what it must
 * change; systemOps shares one static instance.
 */
#include "engine/ops.h"

#include "engine/running_probe.h"
#include "fs/rename.h"

namespace varnok {

Status Ops::rename(const std::string& from, const std::string& to) { return renameDir(from, to); }
Status Ops::exchange(const std::string& a, const std::string& b) { return exchangeDirs(a, b); }
void Ops::checked(std::string_view, const std::string&) {}
bool Ops::gameRunning() { return GameRunning(); }

Ops& systemOps() {
    static Ops real;
    return real;
}

}  // namespace varnok
