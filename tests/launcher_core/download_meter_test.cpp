// The detail line under a download: totals always, speed and time left once there is a second of
// progress to go by.
#include "core/download_meter.h"

#include <gtest/gtest.h>

namespace varnok::launcher {
namespace {

using namespace std::chrono_literals;

TEST(DownloadMeter, ShowsTotalsThenSpeedAndTimeLeftOverTheLastSeconds) {
    Texts texts("en");
    texts.setCatalogue({{"progress_left", "{t} left"}});
    DownloadMeter m(texts);
    const auto t0 = DownloadMeter::Clock::time_point{} + 100s;
    EXPECT_EQ(m.detail(0, 0, t0), "") << "no total, nothing to say";
    EXPECT_EQ(m.detail(0, 100e6, t0), "0 / 100 MB");
    EXPECT_EQ(m.detail(2e6, 100e6, t0 + 500ms), "2 / 100 MB") << "too early for a speed";
    // 4 MB/s: 90 MB left is 22.5 s, shown rounded up.
    EXPECT_EQ(m.detail(10e6, 100e6, t0 + 2500ms), "10 / 100 MB · 4.0 MB/s · 0:23 left");
    EXPECT_EQ(m.detail(26e6, 100e6, t0 + 6500ms), "26 / 100 MB · 4.0 MB/s · 0:19 left");
    // The speed follows the last seconds: a stall shows no speed and no guess.
    EXPECT_EQ(m.detail(26e6, 100e6, t0 + 16500ms), "26 / 100 MB");
    // Done: no time left to show; the speed since the last sample before the window.
    EXPECT_EQ(m.detail(100e6, 100e6, t0 + 17500ms), "100 / 100 MB · 6.7 MB/s");
    // A new run (the count went back) starts the estimate over.
    EXPECT_EQ(m.detail(1e6, 50e6, t0 + 18s), "1 / 50 MB");
}

TEST(DownloadMeter, ClockTextRoundsUpToWholeSeconds) {
    const struct {
        double seconds;
        const char* want;
    } cases[] = {{0, "0:00"}, {0.2, "0:01"}, {59.5, "1:00"}, {245, "4:05"}, {3723, "1:02:03"}, {-3, "0:00"}};
    for (const auto& c : cases) EXPECT_EQ(clockText(c.seconds), c.want) << c.seconds;
}

}  // namespace
}  // namespace varnok::launcher
