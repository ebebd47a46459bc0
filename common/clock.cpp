/*
 * Formats the current time for file-wide use through one helper, whose flag picks UTC or local
 * time.
 */
#include "common/clock.h"

#include <ctime>

namespace varnok {

namespace {

std::string format(bool utc, const char* form) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (utc) {
        gmtime_r(&now, &tm);
    } else {
        localtime_r(&now, &tm);
    }
    // The longer form, utcNow's, takes 20 characters and the closing NUL.
    char buf[32];
    std::strftime(buf, sizeof buf, form, &tm);
    return buf;
}

}  // namespace

std::string utcNow() { return format(true, "%Y-%m-%dT%H:%M:%SZ"); }
std::string localStamp() { return format(false, "%Y%m%d-%H%M%S"); }

}  // namespace varnok
