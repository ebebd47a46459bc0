// Whole numbers written in settings and version texts: an optional "+" or "-", then decimal
// digits, nothing else (no blanks, no other signs).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnok::launcher {

struct Decimal {
    std::int64_t value = 0;
    bool clamped = false;  // the text lies beyond 64 bits; value is the nearer end of the range
};

// None for any text that is not such a number.
std::optional<Decimal> readDecimal(std::string_view s);

}  // namespace varnok::launcher
