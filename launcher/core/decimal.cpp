/*
 * Checks the characters of the whole text before std::from_chars converts it, since from_chars
 * alone would accept "12x" and stop at the x.
 */
#include "decimal.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace varnok::launcher {

std::optional<Decimal> readDecimal(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars takes a minus sign but not a plus sign.
    if (s.front() == '+') s.remove_prefix(1);
    Decimal d;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d.value);
    // from_chars leaves the value untouched on overflow, so the nearer limit is set here:
    // "-9223372036854775809" gives the minimum with clamped set.
    if (ec == std::errc::result_out_of_range) {
        d.clamped = true;
        d.value = s.front() == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    } else if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return d;
}

}  // namespace varnok::launcher
