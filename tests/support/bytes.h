// Test content that does not compress or repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnok::testing {

// Deterministic, incompressible-looking bytes; different seeds give different content.
inline std::string patternBytes(size_t n, uint64_t seed) {
    std::string s(n, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace varnok::testing
