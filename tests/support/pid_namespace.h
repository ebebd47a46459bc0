// Running part of a test as the first process of a PID namespace of its own, with its own /proc:
// a stand-in game client (or real Wine) started there is seen by that part and by nothing else on
// the machine, so no updater elsewhere takes it for a running client.
#pragma once

#include <functional>

namespace varnok::testing {

// Runs fn in a forked process inside a new PID and mount namespace and returns its result (0 to
// 254), or -1 when the namespace cannot be made. fn's process ends with it; everything it started
// ends with the namespace.
int inPidNamespace(const std::function<int()>& fn);

}  // namespace varnok::testing
