#import "alert.h"

#import <AppKit/AppKit.h>

#include <algorithm>
#include <climits>

#include "compat.h"
#include "pool.h"
#include "snapshot.h"

// The buttons' target: the answer is recorded here, since the toolkits' own return codes differ
// (GNUstep's NSAlert answers 1/0/-1 and knows three buttons at most).
@interface VQAlertAnswer : NSObject {
@public
    bool answered_;
    int answer_;
}
- (void)chosen:(id)sender;
@end

@implementation VQAlertAnswer
- (void)chosen:(id)sender {
    answered_ = true;
    answer_ = int([sender tag]);
    [NSApp stopModalWithCode:NSModalResponseStop];
    varnok::launcher::darwin_backend::wakeEventLoop();
}
@end

namespace varnok::launcher::darwin_backend {

// Only the timer below uses it.
class OpenAppKitAlert final : public OpenAlert {
public:
    OpenAppKitAlert(NSAlert* alert, VQAlertAnswer* answer) : alert_(alert), answer_(answer) {}

    bool snapshot(const std::string& pngPath) override { return writeWindowSnapshot([alert_ window], pngPath); }

    void end(int answer) override {
        answer_->answered_ = true;
        answer_->answer_ = answer;
        [NSApp stopModalWithCode:NSModalResponseStop];
        wakeEventLoop();
    }

private:
    NSAlert* alert_;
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
    NSAlert* panel = [[NSAlert alloc] init];
    [panel setMessageText:toNSString(alert.headline)];
    [panel setInformativeText:toNSString(alert.text)];
    [panel setAlertStyle:alert.style == AlertStyle::warning ? compat::kWarningAlert : compat::kInformationalAlert];
    VQAlertAnswer* answer = [[VQAlertAnswer alloc] init];
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
        NSButton* button = [panel addButtonWithTitle:toNSString(alert.buttons[i])];
        [button setTag:NSInteger(i)];
        [button setTarget:answer];
        [button setAction:@selector(chosen:)];
    }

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

    (void)[panel runModal];
    [timer invalidate];

    const int result = answer->answered_ ? answer->answer_ : int(alert.buttons.size()) - 1;
    [target release];
    [answer release];
    [[panel window] orderOut:nil];
    [panel release];
    return result;
}

}  // namespace varnok::launcher::darwin_backend
