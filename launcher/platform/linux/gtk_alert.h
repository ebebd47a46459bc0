#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <optional>

#include "ui_host.h"

namespace varnok::launcher::linux_backend {

// The title the alerts' windows carry (and their pictures show).
inline constexpr const char* kAlertTitle = "VarnokQX3";

// Runs `alert` as a modal message dialog over `parent` (may be null) and returns the position of
// the chosen button; closing the dialog (close button, Escape) counts as the last button, the
// cancelling one in the launcher's alerts, or -1 when there is none.
int runGtkAlert(GtkWindow* parent, const Alert& alert, std::optional<std::chrono::milliseconds> timerDelay,
                const std::function<void(OpenAlert&)>& onTimer);

}  // namespace varnok::launcher::linux_backend
