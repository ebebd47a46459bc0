// The one JSON text form the updater writes: compact UTF-8, <, >, &, U+2028 and U+2029 as
// \u escapes, invalid UTF-8 as U+FFFD. Free-form objects sort their keys; records keep the
// order their writer gives.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace varnok {

using JsonScalar = std::variant<std::string, int64_t, bool>;

// A free-form output object; std::map keeps keys in ascending byte order.
using JsonObject = std::map<std::string, JsonScalar, std::less<>>;

// Appends s as a JSON string literal.
void appendJsonString(std::string& out, std::string_view s);

void appendJsonScalar(std::string& out, const JsonScalar& v);

// The compact text of an object, without a line feed.
std::string toJson(const JsonObject& obj);

// Builds a record with fields in declared order: JsonRecord r; r.field("a", 1).field("b", "x");
class JsonRecord {
public:
    JsonRecord& field(std::string_view key, const JsonScalar& v);
    JsonRecord& field(std::string_view key, const char* v) { return field(key, JsonScalar(std::string(v))); }
    JsonRecord& field(std::string_view key, std::string_view v) { return field(key, JsonScalar(std::string(v))); }
    JsonRecord& field(std::string_view key, bool v) { return field(key, JsonScalar(v)); }
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
    JsonRecord& field(std::string_view key, I v) {
        return field(key, JsonScalar(static_cast<int64_t>(v)));
    }
    // A value already in JSON form (a nested record or array).
    JsonRecord& raw(std::string_view key, std::string_view json);
    std::string str() const { return body_ + "}"; }

private:
    std::string body_ = "{";
};

}  // namespace varnok
