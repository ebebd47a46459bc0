// Reading single fields of the updater's JSON objects: a missing field, or one of another type,
// gives the caller's default.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace varnok::launcher {

inline double numberOr(const nlohmann::json& obj, const char* key, double fallback) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

inline bool boolOr(const nlohmann::json& obj, const char* key, bool fallback) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Empty when missing or not text.
inline std::string textOr(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace varnok::launcher
