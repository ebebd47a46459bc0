// Modal alerts as NSAlert panels, with the timer that may picture and answer one while it runs.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "platform.h"

namespace varnok::launcher::darwin_backend {

// Runs `alert` modally and returns the position of the chosen button; an alert that ends
// without a choice counts as the last button, the cancelling one in the launcher's alerts.
// onTimer runs once, timerDelay after the alert opened, while it is open; never after it ended.
int runAppKitAlert(const Alert& alert, std::optional<std::chrono::milliseconds> timerDelay,
                   const std::function<void(OpenAlert&)>& onTimer);

// Wakes the event loop so that a stop asked from a timer or a posted call is seen now rather
// than at the next event from the window system.
void wakeEventLoop();

}  // namespace varnok::launcher::darwin_backend
