// The launcher's one window: icon, status line, bar and detail line at fixed places in a
// 520 x 170 content area.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace varnok::launcher::linux_backend {

inline constexpr int kContentWidth = 520;
inline constexpr int kContentHeight = 170;

class LauncherWindow {
public:
    // Builds and shows the window; closed() runs when the player closes it (the window is then
    // hidden, not destroyed, and the application goes on).
    LauncherWindow(const std::string& title, const std::string& iconPath, std::function<void()> closed);
    ~LauncherWindow();
    LauncherWindow(const LauncherWindow&) = delete;
    LauncherWindow& operator=(const LauncherWindow&) = delete;

    void showStatus(const std::string& text, std::optional<double> value, const std::string& detail);
    bool snapshot(const std::string& pngPath);
    void hide();
    void show();
    // Without a taskbar or pager entry; leaving it presents the window when it is shown.
    void setAccessory(bool accessory);
    GtkWindow* gtkWindow() const { return GTK_WINDOW(window_); }

private:
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean onPulse(gpointer bar);
    void stopPulse();

    std::string title_;
    std::function<void()> closed_;
    GtkWidget* window_ = nullptr;
    GtkWidget* status_ = nullptr;
    GtkWidget* bar_ = nullptr;
    GtkWidget* detail_ = nullptr;
    guint pulse_ = 0;
};

}  // namespace varnok::launcher::linux_backend
