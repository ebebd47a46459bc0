#import "appkit_ui.h"

#import <AppKit/AppKit.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>

#include "alert.h"
#include "compat.h"
#include "launcher_window.h"
#include "pool.h"
#include "system.h"

using varnok::launcher::darwin_backend::UiHost;

namespace {

// Work leaving through the run loop's frames could not be unwound; it ends the process plainly.
void runNoexcept(const std::function<void()>& work) noexcept {
    work();
}

// The modes the loop runs in while idle, while an alert is open and while the player drags the
// window: posted work goes on in all three (GNUstep knows no common-modes set).
NSArray* allModes() {
    static NSArray* modes = [[NSArray alloc]
        initWithObjects:NSDefaultRunLoopMode, NSModalPanelRunLoopMode, NSEventTrackingRunLoopMode, nil];
    return modes;
}

std::atomic<int> gSignalWriteEnd{-1};

void onSigterm(int) {
    const int saved = errno;
    const int fd = gSignalWriteEnd.load();
    if (fd >= 0) (void)!::write(fd, "t", 1);
    errno = saved;
}

// Until the write end closes: each byte is one SIGTERM.
void readSignals(UiHost* host, int readEnd) {
    char c;
    for (;;) {
        const ssize_t n = ::read(readEnd, &c, 1);
        if (n == 1) host->terminate();
        else if (n == 0 || errno != EINTR) return;
    }
}

}  // namespace

// One piece of posted work, performed on the main thread by the run loop or a timer. The C++
// parts travel as plain pointers: GNUstep's runtime can describe no C++ types.
@interface VQWork : NSObject {
    void* host_;  // UiHost
    void* work_;  // std::function<void()>, owned
    BOOL starts_;
}
- (id)initWithHost:(void*)host work:(void*)work starts:(BOOL)starts;
- (void)run;
- (void)fire:(NSTimer*)timer;
@end

@implementation VQWork
- (id)initWithHost:(void*)host work:(void*)work starts:(BOOL)starts {
    self = [super init];
    host_ = host;
    work_ = work;
    starts_ = starts;
    return self;
}
- (void)dealloc {
    delete static_cast<std::function<void()>*>(work_);
    [super dealloc];
}
- (void)run {
    varnok::launcher::darwin_backend::AutoreleasePool pool;
    auto* host = static_cast<UiHost*>(host_);
    const auto& work = *static_cast<std::function<void()>*>(work_);
    if (starts_) host->started(work);
    else host->dispatch(work);
}
- (void)fire:(NSTimer*)timer {
    (void)timer;
    [self run];
}
@end

// A turn of the posted work, from a perform (another thread asked) or a zero-second timer (the
// main thread asked again).
@interface VQPostedTurn : NSObject {
    void* host_;  // UiHost
}
- (id)initWithHost:(void*)host;
- (void)run;
- (void)fire:(NSTimer*)timer;
@end

@implementation VQPostedTurn
- (id)initWithHost:(void*)host {
    self = [super init];
    host_ = host;
    return self;
}
- (void)run {
    varnok::launcher::darwin_backend::AutoreleasePool pool;
    static_cast<UiHost*>(host_)->runPostedTurn();
}
- (void)fire:(NSTimer*)timer {
    (void)timer;
    [self run];
}
@end

// Quitting goes through the launcher: the application menu's Quit and a quit request from the
// system end the loop the way terminate() does, so main() still cleans up.
@interface VQAppDelegate : NSObject {
    void* host_;  // UiHost
}
- (id)initWithHost:(void*)host;
@end

@implementation VQAppDelegate
- (id)initWithHost:(void*)host {
    self = [super init];
    host_ = host;
    return self;
}
- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)app {
    (void)app;
    return NO;
}
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)app {
    (void)app;
    static_cast<UiHost*>(host_)->terminate();
    return NSTerminateCancel;
}
@end

namespace varnok::launcher::darwin_backend {

UiHost::UiHost(bool withToolkit) : mainThread_(std::this_thread::get_id()), toolkit_(withToolkit) {
    if (!toolkit_) return;
    AutoreleasePool pool;
    // AppKit makes its locks real only once it knows of a second thread; the core's threads are
    // not NSThreads, so one is started here, before any of them.
    if (![NSThread isMultiThreaded])
        [NSThread detachNewThreadSelector:@selector(class) toTarget:[NSObject class] withObject:nil];
    const system::DisplayCheck display;
    noDisplay_ = display.missing();
    if (!noDisplay_) {
        compat::prepareToolkit();
        [NSApplication sharedApplication];
        delegate_ = [[VQAppDelegate alloc] initWithHost:this];
        [NSApp setDelegate:(id)delegate_];
        compat::setRegularApplication(true);
    }

    // SIGTERM is the other processes' way to ask the launcher to quit; the handler only wakes a
    // thread, which asks the main loop to end.
    if (::pipe(signalPipe_) == 0) {
        ::fcntl(signalPipe_[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(signalPipe_[1], F_SETFD, FD_CLOEXEC);
        gSignalWriteEnd = signalPipe_[1];
        const int readEnd = signalPipe_[0];
        signalReader_ = std::thread(readSignals, this, readEnd);
        struct sigaction sa = {};
        sa.sa_handler = onSigterm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, nullptr);
    }
}

UiHost::~UiHost() {
    if (signalPipe_[1] >= 0) {
        ::signal(SIGTERM, SIG_DFL);
        gSignalWriteEnd = -1;
        ::close(signalPipe_[1]);
    }
    if (signalReader_.joinable()) signalReader_.join();
    if (signalPipe_[0] >= 0) ::close(signalPipe_[0]);
    window_.reset();
    if (delegate_ != nil) {
        if ([NSApp delegate] == delegate_) [NSApp setDelegate:nil];
        [delegate_ release];
    }
}

bool UiHost::isMainThread() const {
    return std::this_thread::get_id() == mainThread_;
}

void UiHost::runApplication(const std::function<void()>& launched) {
    requireMainThread("runApplication");
    requireToolkit("runApplication");
    AutoreleasePool pool;
    launchedStarted_ = false;
    running_ = true;
    // Ahead of anything posted before the loop starts: posted work is held back until it ran.
    VQWork* start = [[VQWork alloc] initWithHost:this work:new std::function<void()>(launched) starts:YES];
    [[NSRunLoop currentRunLoop] performSelector:@selector(run) target:start argument:nil order:0 modes:allModes()];
    [start release];
    if (noDisplay_) {
        bareLoopEnded_ = false;
        while (!bareLoopEnded_) [[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode beforeDate:[NSDate distantFuture]];
    } else {
        [NSApp run];
    }
    running_ = false;
    launchedStarted_ = false;
}

void UiHost::started(const std::function<void()>& launched) {
    compat::keepChildStatuses();
    launchedStarted_ = true;
    runNoexcept(launched);
    drainHeldBack();
    if (quitPending_) stopLoop();
}

void UiHost::dispatch(const std::function<void()>& work) {
    if (!toolkit_) return runNoexcept(work);
    // Held back until launched() has begun; behind what is held back already, in order. Work may
    // arrive while launched() or held-back work runs an alert, whose loop must go on serving it.
    heldBack_.push_back(work);
    if (launchedStarted_) drainHeldBack();
}

void UiHost::drainHeldBack() {
    while (!heldBack_.empty()) {
        auto work = std::move(heldBack_.front());
        heldBack_.pop_front();
        runNoexcept(work);
    }
}

void UiHost::terminate() {
    if (!isMainThread()) {
        post(std::bind(&UiHost::terminate, this));
        return;
    }
    if (running_ && launchedStarted_) stopLoop();
    else quitPending_ = true;
}

void UiHost::stopLoop() {
    // A stop now would end the alert, not the loop: the loop ends once the alert is answered.
    if (alertDepth_ > 0) {
        quitPending_ = true;
        return;
    }
    quitPending_ = false;
    bareLoopEnded_ = true;
    // Not [NSApp terminate:], which ends the process from inside the loop: the loop returns to
    // runApplication's caller, who joins its workers and chooses the exit status.
    [NSApp stop:nil];
    wakeEventLoop();
}

void UiHost::post(std::function<void()> work) {
    {
        const std::lock_guard<std::mutex> lock(postedLock_);
        posted_.push_back(std::move(work));
        if (turnScheduled_) return;
        turnScheduled_ = true;
    }
    AutoreleasePool pool;
    VQPostedTurn* turn = [[VQPostedTurn alloc] initWithHost:this];
    [turn performSelectorOnMainThread:@selector(run) withObject:nil waitUntilDone:NO modes:allModes()];
    [turn release];
}

void UiHost::runPostedTurn() {
    // Enough for the work of one burst; the rest waits for the next turn.
    constexpr int kPiecesPerTurn = 32;
    {
        // Work run below may open an alert, whose loop must serve what is posted meanwhile: a
        // post from now on schedules a turn of its own.
        const std::lock_guard<std::mutex> lock(postedLock_);
        turnScheduled_ = false;
    }
    for (int i = 0; i < kPiecesPerTurn; ++i) {
        std::function<void()> work;
        {
            const std::lock_guard<std::mutex> lock(postedLock_);
            if (posted_.empty()) return;
            work = std::move(posted_.front());
            posted_.pop_front();
        }
        dispatch(work);
    }
    {
        const std::lock_guard<std::mutex> lock(postedLock_);
        if (posted_.empty() || turnScheduled_) return;
        turnScheduled_ = true;
    }
    // A timer, not a perform: a perform the loop holds does not end its wait for events.
    AutoreleasePool pool;
    VQPostedTurn* turn = [[VQPostedTurn alloc] initWithHost:this];
    NSTimer* timer = [NSTimer timerWithTimeInterval:0 target:turn selector:@selector(fire:) userInfo:nil repeats:NO];
    NSArray* modes = allModes();
    for (NSUInteger i = 0; i < [modes count]; ++i) [[NSRunLoop currentRunLoop] addTimer:timer forMode:[modes objectAtIndex:i]];
    [turn release];
}

void UiHost::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    // A timer belongs to the run loop of the thread that adds it.
    if (!isMainThread()) {
        post(std::bind(&UiHost::postAfter, this, delay, std::move(work)));
        return;
    }
    AutoreleasePool pool;
    VQWork* w = [[VQWork alloc] initWithHost:this work:new std::function<void()>(std::move(work)) starts:NO];
    const double seconds = double(std::max<std::chrono::milliseconds::rep>(0, delay.count())) / 1000.0;
    NSTimer* timer = [NSTimer timerWithTimeInterval:seconds target:w selector:@selector(fire:) userInfo:nil repeats:NO];
    NSArray* modes = allModes();
    for (NSUInteger i = 0; i < [modes count]; ++i) [[NSRunLoop currentRunLoop] addTimer:timer forMode:[modes objectAtIndex:i]];
    [w release];
}

void UiHost::setNoWindowRestoration() {
    AutoreleasePool pool;
    // The registration domain: asked for on every start, never written to the user's defaults.
    NSDictionary* values = [NSDictionary dictionaryWithObjectsAndKeys:[NSNumber numberWithBool:YES],
                                                                      @"ApplePersistenceIgnoreState",
                                                                      [NSNumber numberWithBool:NO],
                                                                      @"NSQuitAlwaysKeepsWindows", nil];
    [[NSUserDefaults standardUserDefaults] registerDefaults:values];
}

void UiHost::buildWindow(const std::string& title, const std::string& iconPath, std::function<void()> closed) {
    requireMainThread("buildWindow");
    requireToolkit("buildWindow");
    if (noDisplay_) throw std::runtime_error(*noDisplay_);
    window_.reset();
    window_ = std::make_unique<LauncherWindow>(title, iconPath, std::move(closed));
}

void UiHost::showStatus(const std::string& text, std::optional<double> value, const std::string& detail) {
    requireMainThread("showStatus");
    if (window_) window_->showStatus(text, value, detail);
}

bool UiHost::snapshotWindow(const std::string& pngPath) {
    requireMainThread("snapshotWindow");
    return window_ && window_->snapshot(pngPath);
}

void UiHost::hideWindow() {
    requireMainThread("hideWindow");
    if (window_) window_->hide();
}

void UiHost::showWindow() {
    requireMainThread("showWindow");
    AutoreleasePool pool;
    if (window_) window_->show();
}

void UiHost::setAccessoryMode(bool accessory) {
    requireMainThread("setAccessoryMode");
    if (!toolkit_) return;
    AutoreleasePool pool;
    compat::setRegularApplication(!accessory);
    if (!accessory) {
        [NSApp activateIgnoringOtherApps:YES];
        if (window_ && window_->visible()) window_->show();
    }
}

int UiHost::runAlert(const Alert& alert, std::optional<std::chrono::milliseconds> timerDelay,
                     const std::function<void(OpenAlert&)>& onTimer) {
    requireMainThread("runAlert");
    requireToolkit("runAlert");
    if (noDisplay_) throw std::runtime_error(*noDisplay_);
    ++alertDepth_;
    const int answer = runAppKitAlert(alert, timerDelay, onTimer);
    --alertDepth_;
    if (alertDepth_ == 0 && quitPending_ && running_ && launchedStarted_) stopLoop();
    return answer;
}

void UiHost::requireMainThread(const char* what) const {
    if (!isMainThread()) throw std::logic_error(std::string(what) + " called off the main thread");
}

void UiHost::requireToolkit(const char* what) const {
    if (!toolkit_) throw std::logic_error(std::string(what) + " called in helper mode");
}

}  // namespace varnok::launcher::darwin_backend
