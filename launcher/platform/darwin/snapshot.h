// Pictures of a window as the player sees it, title bar included.
#pragma once

#import <AppKit/AppKit.h>

#include <string>

namespace varnok::launcher::darwin_backend {

// The window's frame view (title bar and content) as a PNG file; false when the window has
// nothing to draw or the file cannot be written (nothing is left at pngPath then).
bool writeWindowSnapshot(NSWindow* window, const std::string& pngPath);

}  // namespace varnok::launcher::darwin_backend
