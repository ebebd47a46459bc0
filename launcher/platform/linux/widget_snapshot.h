// Pictures of a toplevel window as the player sees it. Under a bare X server (no window manager)
// there is no title bar to capture, so one is drawn above the window's own rendering.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace varnok::launcher::linux_backend {

inline constexpr int kTitleBarHeight = 28;

// Writes `window` (laid out first if a size change is pending) under a title strip reading
// `title` as a PNG of the window's width by kTitleBarHeight + its height. False when the window
// has no size yet or the file cannot be written.
bool writeWindowSnapshot(GtkWidget* window, const std::string& title, const std::string& pngPath);

}  // namespace varnok::launcher::linux_backend
