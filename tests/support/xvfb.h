// A real X server without a screen (Xvfb) for tests that show real windows.
#pragma once

#include <sys/types.h>

#include <string>

namespace varnok::testing {

class Xvfb {
public:
    // Starts Xvfb on a free display; display() is empty when it could not start.
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }  // ":93"
    static bool installed();

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace varnok::testing
