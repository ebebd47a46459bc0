/*
 * Turns successive byte counts into a progress line. Each detail call adds a sample, drops old
 * ones and measures speed from the oldest one kept, so calls must come in time order.
 */
#include "core/download_meter.h"

#include <cmath>
#include <cstdio>

namespace varnok::launcher {

namespace {
// Long enough to smooth out bursts, short enough to follow a link that changes speed.
constexpr auto kWindow = std::chrono::seconds(5);
constexpr auto kFirstEstimate = std::chrono::seconds(1);
}  // namespace

std::string clockText(double seconds) {
    // Negative input becomes 0. Rounding before splitting keeps the fields in range: 59.5 becomes
    // 60 and prints "1:00".
    const long s = std::lround(std::ceil(std::max(0.0, seconds)));
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    }
    return buf;
}

std::string DownloadMeter::detail(double done, double total, Clock::time_point now) {
    if (!(total > 0)) return "";
    if (!samples_.empty() && done < samples_.back().done) samples_.clear();
    samples_.push_back({now, done});
    while (samples_.size() > 2 && now - samples_[1].at >= kWindow) samples_.pop_front();

    char buf[128];
    std::snprintf(buf, sizeof buf, "%.0f / %.0f MB", done / 1e6, total / 1e6);
    std::string line = buf;
    // The front is dropped only while the second sample is at least five seconds old. With samples
    // at 0, 3, 6 and 9 s, the one at 3 s becomes first and the speed covers 6 s.
    const Sample& first = samples_.front();
    const double seconds = std::chrono::duration<double>(now - first.at).count();
    if (now - first.at < kFirstEstimate || seconds <= 0) return line;
    const double rate = (done - first.done) / seconds;
    // A stalled download shows no speed, which also keeps the division for the time left away from
    // zero.
    if (!(rate > 0)) return line;
    std::snprintf(buf, sizeof buf, " · %.1f MB/s", rate / 1e6);
    line += buf;
    if (done < total) {
        std::string left = texts_.T("progress_left");
        if (const size_t at = left.find("{t}"); at != std::string::npos) {
            left.replace(at, 3, clockText((total - done) / rate));
            line += " · " + left;
        }
    }
    return line;
}

}  // namespace varnok::launcher
