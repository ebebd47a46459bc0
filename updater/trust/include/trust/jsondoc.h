// Reading signed JSON documents into records: one value parsed into a tree that keeps every object
// member in document order, and helpers that match members to record fields the way the trust
// layer requires (keys without regard to case, a later duplicate wins, null empties the field,
// integers whole and within 64 bits, unknown keys ignored or refused).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::jsondoc {

struct Value {
    enum class Type { null, boolean, integer, unsignedInt, floating, string, array, object };
    Type type = Type::null;
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    std::string text;               // string value, or the literal of a floating number
    std::vector<Value> items;       // array elements, or object member values
    std::vector<std::string> keys;  // object member keys, parallel to items

    Value() = default;
    explicit Value(Type t) : type(t) {}
    Value(Value&&) noexcept = default;
    Value& operator=(Value&&) noexcept = default;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value();  // iterative, so a deeply nested document cannot exhaust the stack

    bool isNull() const { return type == Type::null; }
    // How a decoder names this value in a type error ("string", "number 1.5", "object", ...).
    std::string describe() const;
};

struct Parsed {
    enum class State { ok, syntax, extraData };
    State state = State::ok;
    std::string message;  // the parser's message for a syntax error
    Value root;           // complete unless state == syntax
};

// Parses one JSON value; anything but white space after it gives State::extraData (the value is
// still complete, so a caller can decode it first and report the extra data afterwards).
Parsed parse(std::string_view text);

// Error text of a decoder: "json: ...".
using Failure = std::optional<std::string>;

// "json: cannot unmarshal <value> into struct field <where> of type <type>"
std::string typeError(const Value& v, std::string_view where, std::string_view type);

// Calls fn(index of the field, value) for each member of obj in document order whose key matches
// one of fields without regard to case. A member matching no field is skipped, or refused with
// `json: unknown field "<key>"` when refuseUnknown. obj must be an object.
Failure eachField(const Value& obj, std::initializer_list<std::string_view> fields, bool refuseUnknown,
                  const std::function<Failure(size_t, const Value&)>& fn);

// Field decoders; a null value empties the field.
Failure decodeInt(const Value& v, std::string_view where, std::string_view type, int64_t* out);
Failure decodeUint(const Value& v, std::string_view where, std::string_view type, uint64_t* out);
Failure decodeString(const Value& v, std::string_view where, std::string* out);

// Key comparison without regard to case (ASCII, plus the two non-ASCII letters that fold onto
// ASCII ones: U+017F long s and U+212A Kelvin sign).
bool foldEqual(std::string_view a, std::string_view b);

}  // namespace varnok::jsondoc
