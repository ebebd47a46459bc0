// The launcher's one window: icon, status line, bar and detail line at fixed frames in a
// 520 x 170 content area (origin at the lower left, as AppKit counts).
#pragma once

#import <AppKit/AppKit.h>

#include <functional>
#include <optional>
#include <string>

@class VQTextBox;
@class VQWindowCloser;

namespace varnok::launcher::darwin_backend {

inline constexpr int kContentWidth = 520;
inline constexpr int kContentHeight = 170;

class LauncherWindow {
public:
    // Builds the window and brings it to the front; closed() runs when the player closes it (the
    // window is then hidden, not released, and the application goes on).
    LauncherWindow(const std::string& title, const std::string& iconPath, std::function<void()> closed);
    ~LauncherWindow();
    LauncherWindow(const LauncherWindow&) = delete;
    LauncherWindow& operator=(const LauncherWindow&) = delete;

    void showStatus(const std::string& text, std::optional<double> value, const std::string& detail);
    bool snapshot(const std::string& pngPath);
    void hide();
    void show();
    bool visible() const;
    NSWindow* window() const { return window_; }

    // From the close button, through the window's delegate.
    void closeAsked();

private:
    std::function<void()> closed_;
    NSWindow* window_ = nil;
    VQWindowCloser* closer_ = nil;
    VQTextBox* status_ = nil;
    NSProgressIndicator* bar_ = nil;
    VQTextBox* detail_ = nil;
    bool animating_ = false;
};

}  // namespace varnok::launcher::darwin_backend
