#import "launcher_window.h"

#include <algorithm>

#include "compat.h"
#include "pool.h"
#include "snapshot.h"
#import "text_box.h"

using varnok::launcher::darwin_backend::LauncherWindow;

// The window's delegate: closing hides the window and tells the launcher, which decides.
@interface VQWindowCloser : NSObject {
    void* owner_;  // LauncherWindow
}
- (id)initWithOwner:(void*)owner;
@end

@implementation VQWindowCloser
- (id)initWithOwner:(void*)owner {
    self = [super init];
    owner_ = owner;
    return self;
}
- (BOOL)windowShouldClose:(id)sender {
    (void)sender;
    static_cast<LauncherWindow*>(owner_)->closeAsked();
    return NO;
}
@end

namespace varnok::launcher::darwin_backend {

LauncherWindow::LauncherWindow(const std::string& title, const std::string& iconPath, std::function<void()> closed)
    : closed_(std::move(closed)) {
    AutoreleasePool pool;
    const NSUInteger style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable;
    window_ = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, kContentWidth, kContentHeight)
                                          styleMask:style
                                            backing:NSBackingStoreBuffered
                                              defer:NO];
    [window_ setReleasedWhenClosed:NO];
    [window_ setTitle:toNSString(title)];
    compat::setNotRestorable(window_);
    closer_ = [[VQWindowCloser alloc] initWithOwner:this];
    [window_ setDelegate:(id)closer_];
    NSView* content = [window_ contentView];

    NSImage* icon = [[NSImage alloc] initWithContentsOfFile:toNSString(iconPath)];
    if (icon != nil && [icon isValid]) {
        NSImageView* view = [[NSImageView alloc] initWithFrame:NSMakeRect(20, 50, 96, 96)];
        [view setImageScaling:NSImageScaleAxesIndependently];
        [view setImageFrameStyle:NSImageFrameNone];
        [view setImage:icon];
        [content addSubview:view];
        [view release];
    }
    [icon release];

    status_ = [[VQTextBox alloc] initWithFrame:NSMakeRect(130, 110, 370, 36)
                                          font:compat::semiboldSystemFont(14)
                                         color:[NSColor controlTextColor]
                                  wrapAnywhere:NO
                                      maxLines:2
                                     cutMiddle:NO];
    [content addSubview:status_];

    bar_ = [[NSProgressIndicator alloc] initWithFrame:NSMakeRect(130, 80, 370, 20)];
    [bar_ setStyle:NSProgressIndicatorBarStyle];
    [bar_ setMinValue:0];
    [bar_ setMaxValue:100];
    [bar_ setIndeterminate:NO];
    [content addSubview:bar_];

    // Paths have no spaces to break at; they break anywhere and lose their middle, not their end.
    detail_ = [[VQTextBox alloc] initWithFrame:NSMakeRect(130, 30, 370, 44)
                                          font:[NSFont systemFontOfSize:11]
                                         color:compat::secondaryLabelColor()
                                  wrapAnywhere:YES
                                      maxLines:2
                                     cutMiddle:YES];
    [content addSubview:detail_];

    [window_ center];
    show();
}

LauncherWindow::~LauncherWindow() {
    AutoreleasePool pool;
    if (animating_) [bar_ stopAnimation:nil];
    [window_ setDelegate:nil];
    [window_ orderOut:nil];
    [status_ release];
    [bar_ release];
    [detail_ release];
    [closer_ release];
    [window_ release];
}

void LauncherWindow::showStatus(const std::string& text, std::optional<double> value, const std::string& detail) {
    AutoreleasePool pool;
    [status_ setUTF8Text:text];
    [detail_ setUTF8Text:detail];
    if (value) {
        if (animating_) [bar_ stopAnimation:nil];
        animating_ = false;
        [bar_ setIndeterminate:NO];
        [bar_ setDoubleValue:std::clamp(*value, 0.0, 100.0)];
    } else if (!animating_) {
        [bar_ setIndeterminate:YES];
        [bar_ startAnimation:nil];
        animating_ = true;
    }
}

bool LauncherWindow::snapshot(const std::string& pngPath) {
    return writeWindowSnapshot(window_, pngPath);
}

void LauncherWindow::hide() {
    [window_ orderOut:nil];
}

void LauncherWindow::show() {
    [window_ makeKeyAndOrderFront:nil];
    [NSApp activateIgnoringOtherApps:YES];
}

bool LauncherWindow::visible() const {
    return [window_ isVisible];
}

void LauncherWindow::closeAsked() {
    hide();
    // closed() may even destroy this object, so nothing touches it afterwards.
    if (closed_) {
        auto closed = closed_;
        closed();
    }
}

}  // namespace varnok::launcher::darwin_backend
