// Reading single fields of JSON objects (the updater's records, the swap plan): a field that is
// missing or of another type reads as none, or as the caller's default in the ...Or forms.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace varnok::launcher {

inline std::optional<std::string> textField(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

inline std::optional<bool> boolField(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

inline std::optional<double> numberField(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// A whole number within 32 bits; 7.0 counts as 7, as for any JSON reader that decodes by value.
inline std::optional<std::int32_t> int32Field(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > std::uint64_t(hi)) return std::nullopt;
        return std::int32_t(v);
    }
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v < lo || v > hi) return std::nullopt;
        return std::int32_t(v);
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (!std::isfinite(v) || std::trunc(v) != v || v < lo || v > hi) return std::nullopt;
        return std::int32_t(v);
    }
    return std::nullopt;
}

// Only a number written without sign or fraction.
inline std::optional<std::uint64_t> uint64Field(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

inline double numberOr(const nlohmann::json& obj, const char* key, double fallback) {
    return numberField(obj, key).value_or(fallback);
}

inline bool boolOr(const nlohmann::json& obj, const char* key, bool fallback) {
    return boolField(obj, key).value_or(fallback);
}

// Empty when missing or not text.
inline std::string textOr(const nlohmann::json& obj, const char* key) {
    return textField(obj, key).value_or(std::string());
}

}  // namespace varnok::launcher
