// A real X server without a screen (Xvfb) for tests that show real windows.
#pragma once

#include <sys/types.h>

#include <string>

namespace varnok::testing {

class Xvfb {
public:
    enum class State { running, notInstalled, failed };

    // Starts a server on a display number it picks itself (-displayfd), so test programs running
    // side by side never share one. With endWithLastClient it ends when its last client
    // disconnects (-terminate), so a crashed test leaves no server behind; a test that starts
    // several clients one after the other keeps it instead.
    explicit Xvfb(bool endWithLastClient = false);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    State state() const { return state_; }
    const std::string& display() const { return display_; }  // ":93"; empty unless running

private:
    pid_t pid_ = 0;
    State state_ = State::failed;
    std::string display_;
};

}  // namespace varnok::testing
