// The application, its event loop and everything shown: the window, the alerts, accessory mode.
// Everything AppKit happens on the thread that made the host.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#import <Foundation/Foundation.h>

#include "platform.h"

namespace varnok::launcher::darwin_backend {

class LauncherWindow;

class UiHost {
public:
    // withToolkit: the application mode; without it (the swap helper) no NSApplication is made
    // and no signal is handled, so SIGTERM ends the process as it would any other.
    explicit UiHost(bool withToolkit);
    ~UiHost();
    UiHost(const UiHost&) = delete;
    UiHost& operator=(const UiHost&) = delete;

    void runApplication(const std::function<void()>& launched);
    void terminate();
    bool isMainThread() const;
    void post(std::function<void()> work);
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work);
    void setNoWindowRestoration();

    void buildWindow(const std::string& title, const std::string& iconPath, std::function<void()> closed);
    void showStatus(const std::string& text, std::optional<double> value, const std::string& detail);
    bool snapshotWindow(const std::string& pngPath);
    void hideWindow();
    void showWindow();
    void setAccessoryMode(bool accessory);
    int runAlert(const Alert& alert, std::optional<std::chrono::milliseconds> timerDelay,
                 const std::function<void(OpenAlert&)>& onTimer);

    // From the main run loop: posted work and timers, held back until launched() has begun.
    void dispatch(const std::function<void()>& work);
    void started(const std::function<void()>& launched);
    // From the main run loop: a turn of the posted work, at most a few pieces, so the loop gets
    // back to its events and timers between turns however fast work is posted.
    void runPostedTurn();

private:
    void requireMainThread(const char* what) const;
    void requireToolkit(const char* what) const;
    void stopLoop();
    void drainHeldBack();

    std::thread::id mainThread_;
    bool toolkit_ = false;
    // Why there is no application (no display): the loop is then the run loop alone, for the
    // launcher to say why and end.
    std::optional<std::string> noDisplay_;
    bool bareLoopEnded_ = false;
    bool running_ = false;       // inside runApplication
    bool launchedStarted_ = false;  // launched() of the running loop has begun
    bool quitPending_ = false;   // terminate() came before the loop could end
    int alertDepth_ = 0;         // alerts running modally now
    std::deque<std::function<void()>> heldBack_;
    // Posted work waits here, not in the run loop: GNUstep's loop spends time in proportion to
    // the performs it holds on each one it runs, so a flood of them would never let an event in.
    // One turn is scheduled at a time.
    std::mutex postedLock_;
    std::deque<std::function<void()>> posted_;
    bool turnScheduled_ = false;
    std::unique_ptr<LauncherWindow> window_;
    id delegate_ = nil;
    int signalPipe_[2] = {-1, -1};
    std::thread signalReader_;
};

}  // namespace varnok::launcher::darwin_backend
