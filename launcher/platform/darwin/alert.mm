#import "alert.h"

#import <AppKit/AppKit.h>

#include <algorithm>
#include <climits>

#include "compat.h"
#include "pool.h"
#include "snapshot.h"

// What the timer's end() chose; a button's answer comes from runModal's response.
@interface VQAlertAnswer : NSObject {
@public
    bool answered_;
    int answer_;
}
@end

@implementation VQAlertAnswer
@end

namespace varnok::launcher::darwin_backend {

// Only the timer below uses it.
class OpenAppKitAlert final : public OpenAlert {
public:
    OpenAppKitAlert(id alert, VQAlertAnswer* answer) : alert_(alert), answer_(answer) {}

    bool snapshot(const std::string& pngPath) override {
        return writeWindowSnapshot(compat::alertWindow(alert_), pngPath);
    }

    void end(int answer) override {
        answer_->answered_ = true;
        answer_->answer_ = answer;
        [NSApp stopModalWithCode:NSModalResponseStop];
        wakeEventLoop();
    }

private:
    id alert_;
    VQAlertAnswer* answer_;
};

}  // namespace varnok::launcher::darwin_backend

// The alert's timer: a plain target, so no blocks are needed.
@interface VQAlertTimer : NSObject {
@public
    void* open_;     // OpenAppKitAlert
    void* onTimer_;  // const std::function<void(OpenAlert&)>
}
- (void)fire:(NSTimer*)timer;
@end

@implementation VQAlertTimer
- (void)fire:(NSTimer*)timer {
    (void)timer;
    varnok::launcher::darwin_backend::AutoreleasePool pool;
    auto& onTimer = *static_cast<const std::function<void(varnok::launcher::OpenAlert&)>*>(onTimer_);
    if (onTimer) onTimer(*static_cast<varnok::launcher::darwin_backend::OpenAppKitAlert*>(open_));
}
@end

namespace varnok::launcher::darwin_backend {
void postWakeEvent();
}

@interface VQWaker : NSObject
+ (void)wake:(NSTimer*)timer;
@end

@implementation VQWaker
+ (void)wake:(NSTimer*)timer {
    (void)timer;
    varnok::launcher::darwin_backend::postWakeEvent();
}
@end

namespace varnok::launcher::darwin_backend {

void postWakeEvent() {
    AutoreleasePool pool;
    NSEvent* wake = [NSEvent otherEventWithType:compat::kApplicationDefinedEvent
                                       location:NSZeroPoint
                                  modifierFlags:0
                                      timestamp:0
                                   windowNumber:0
                                        context:nil
                                        subtype:0
                                          data1:0
                                          data2:0];
    [NSApp postEvent:wake atStart:NO];
}

void wakeEventLoop() {
    postWakeEvent();
    // Work the run loop performs (not a timer, not an input source) does not end the loop's wait,
    // and the event queue is looked at only when it ends: a timer of its own ends it.
    AutoreleasePool pool;
    NSTimer* timer = [NSTimer timerWithTimeInterval:0 target:[VQWaker class] selector:@selector(wake:) userInfo:nil repeats:NO];
    NSArray* modes = [NSArray arrayWithObjects:NSDefaultRunLoopMode, NSModalPanelRunLoopMode, NSEventTrackingRunLoopMode, nil];
    for (NSUInteger i = 0; i < [modes count]; ++i) [[NSRunLoop currentRunLoop] addTimer:timer forMode:[modes objectAtIndex:i]];
}

int runAppKitAlert(const Alert& alert, std::optional<std::chrono::milliseconds> timerDelay,
                   const std::function<void(OpenAlert&)>& onTimer) {
    AutoreleasePool pool;
    NSMutableArray* titles = [NSMutableArray array];
    for (const std::string& title : alert.buttons) [titles addObject:toNSString(title)];
    id panel = compat::makeAlert(toNSString(alert.headline), toNSString(alert.text), titles,
                                 alert.style == AlertStyle::warning);
    // The application's name, as the window has it; GNUstep's panels would show a blank or "Information".
    [compat::alertWindow(panel) setTitle:@"VarnokQX3"];
    VQAlertAnswer* answer = [[VQAlertAnswer alloc] init];

    OpenAppKitAlert open(panel, answer);
    VQAlertTimer* target = [[VQAlertTimer alloc] init];
    target->open_ = &open;
    target->onTimer_ = const_cast<std::function<void(OpenAlert&)>*>(&onTimer);
    NSTimer* timer = nil;
    if (timerDelay) {
        const double seconds = double(std::max<std::chrono::milliseconds::rep>(0, timerDelay->count())) / 1000.0;
        timer = [NSTimer timerWithTimeInterval:seconds
                                        target:target
                                      selector:@selector(fire:)
                                      userInfo:nil
                                       repeats:NO];
        // The mode the modal session runs its loop in.
        [[NSRunLoop currentRunLoop] addTimer:timer forMode:NSModalPanelRunLoopMode];
    }

    const NSInteger response = compat::runAlert(panel);
    [timer invalidate];

    // Ended without a choice (closed, or a response no button gives): the last, cancelling button.
    const int buttons = int(alert.buttons.size());
    const int position = compat::alertButtonPosition(response);
    const int result = answer->answered_ ? answer->answer_ : position >= 0 && position < buttons ? position : buttons - 1;
    [target release];
    [answer release];
    compat::releaseAlert(panel);
    return result;
}

}  // namespace varnok::launcher::darwin_backend
