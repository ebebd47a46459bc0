// The detail line under a download: bytes done of the total, the speed over the last seconds and
// the time left at that speed ("120 / 396 MB · 8.4 MB/s · 0:33 left").
#pragma once

#include <chrono>
#include <deque>
#include <string>

#include "core/texts.h"

namespace varnok::launcher {

class DownloadMeter {
public:
    using Clock = std::chrono::steady_clock;

    explicit DownloadMeter(const Texts& texts) : texts_(texts) {}

    // The line for done of total bytes seen at `now`; empty without a total. Speed and time left
    // appear once a second of progress has been seen; a count that goes back starts over.
    std::string detail(double done, double total, Clock::time_point now);

private:
    struct Sample {
        Clock::time_point at;
        double done;
    };
    const Texts& texts_;
    std::deque<Sample> samples_;  // the last few seconds
};

// "0:07", "4:05", "1:02:03": whole seconds, rounded up.
std::string clockText(double seconds);

}  // namespace varnok::launcher
