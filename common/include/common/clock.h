// The current time in the two text forms the system writes.
#pragma once

#include <string>

namespace varnok {

// RFC 3339 in UTC, to the second: "2025-03-01T12:00:00Z".
std::string utcNow();

// Local time as YYYYMMDD-HHMMSS, for folder names.
std::string localStamp();

}  // namespace varnok
