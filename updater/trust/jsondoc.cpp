/*
 * Parses JSON text into a Value tree and decodes the tree's members into typed fields. parse feeds
 * the library's parser events to Builder, which attaches each value to the innermost open
 * container on its stack. The caller then walks an object with eachField, which matches keys
 * through foldEqual and hands each value to a callback, where decodeInt, decodeUint and
 * decodeString can fill the field. Errors travel back as text in Failure, and the first one ends
 * the walk.
 */
#include "trust/jsondoc.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "common/strings.h"

namespace varnok::jsondoc {

namespace {

using Json = nlohmann::json;

// Builds the tree from parser events without recursion.
class Builder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    Value root;
    bool extraData = false;
    std::string message;

    bool null() { return place(Value(Value::Type::null)); }
    bool boolean(bool v) {
        Value x(Value::Type::boolean);
        x.b = v;
        return place(std::move(x));
    }
    bool number_integer(number_integer_t v) {
        Value x(Value::Type::integer);
        x.i = v;
        return place(std::move(x));
    }
    bool number_unsigned(number_unsigned_t v) {
        Value x(Value::Type::unsignedInt);
        x.u = v;
        return place(std::move(x));
    }
    // The parser also reports integers too large for 64 bits here. Keeping the literal instead of
    // the rounded double lets an error quote 18446744073709551616 exactly as written.
    bool number_float(number_float_t, const string_t& literal) {
        Value x(Value::Type::floating);
        x.text = literal;
        return place(std::move(x));
    }
    bool string(string_t& v) {
        Value x(Value::Type::string);
        x.text = std::move(v);
        return place(std::move(x));
    }
    bool binary(binary_t&) { return false; }  // not produced by the JSON parser
    bool start_object(std::size_t) { return open(Value::Type::object); }
    // The parser announces a key before its value, so keys is one longer than items until that
    // value is attached. After that, both share the same index again, which eachField relies on.
    bool key(string_t& k) {
        stack_.back()->keys.push_back(std::move(k));
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Value::Type::array); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    // Both conditions are needed to tell the two failures apart. For "{} x" the root exists and
    // the stack is empty, so it is extra data. For "x" the stack is empty too, but no root was
    // placed, and for "[1 x" the array is still open, so both are syntax errors. The library's
    // bracketed exception prefix is cut from the message.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // An error after a complete value can only be the strict end-of-input check.
        extraData = haveRoot_ && stack_.empty();
        message = ex.what();
        if (message.starts_with("[json.exception.")) {
            if (const auto close = message.find("] "); close != std::string::npos) message.erase(0, close + 2);
        }
        return false;
    }

private:
    // Pointers stay valid: a parent's element list only grows after its open child is closed.
    Value* attach(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            haveRoot_ = true;
            return &root;
        }
        Value* parent = stack_.back();
        parent->items.push_back(std::move(v));
        return &parent->items.back();
    }
    bool place(Value v) {
        attach(std::move(v));
        return true;
    }
    bool open(Value::Type t) {
        // The container is attached to its parent while still empty and filled in place through
        // this pointer, so closing it only needs a pop.
        stack_.push_back(attach(Value(t)));
        return true;
    }

    std::vector<Value*> stack_;
    bool haveRoot_ = false;
};

// One code point of a key, folded: ASCII letters to lower case, U+017F to 's', U+212A to 'k'.
char32_t foldAt(std::string_view s, size_t* i) {
    char32_t cp;
    size_t n = decodeUtf8(s, *i, &cp);
    // An undecodable byte counts as one replacement character. Advancing by one keeps the loop in
    // foldEqual from standing still.
    if (n == 0) {
        cp = 0xFFFD;
        n = 1;
    }
    *i += n;
    if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
    if (cp == 0x17F) return 's';
    if (cp == 0x212A) return 'k';
    return cp;
}

}  // namespace

Value::~Value() {
    if (items.empty()) return;
    // Descendants are moved into one flat list, and each value is destroyed only after its own
    // children have been moved out. Its destructor then returns at the first line, so 100000
    // nested arrays use heap space in work rather than 100000 stack frames.
    std::vector<Value> work;
    work.swap(items);
    while (!work.empty()) {
        Value v = std::move(work.back());
        work.pop_back();
        for (auto& c : v.items) work.push_back(std::move(c));
        v.items.clear();  // only moved-from, childless values remain
    }
}

std::string Value::describe() const {
    switch (type) {
        case Type::null: return "null";
        case Type::boolean: return "bool";
        case Type::integer:
        case Type::unsignedInt:
        case Type::floating: return "number";
        case Type::string: return "string";
        case Type::array: return "array";
        case Type::object: return "object";
    }
    return "value";
}

Parsed parse(std::string_view text) {
    Parsed p;
    // A byte order mark is not white space; the parser would skip it silently.
    if (text.starts_with("\xEF\xBB\xBF")) {
        p.state = Parsed::State::syntax;
        p.message = "invalid character 'ï' looking for beginning of value";
        return p;
    }
    Builder b;
    // The last two arguments make the parser insist on the end of input after the value and treat
    // comments as errors. The first of them is what makes extraData possible.
    const bool ok = Json::sax_parse(text.begin(), text.end(), &b, Json::input_format_t::json, true, false);
    if (!ok) {
        p.state = b.extraData ? Parsed::State::extraData : Parsed::State::syntax;
        p.message = std::move(b.message);
    }
    // After a syntax error this is a partial tree whose last key may have no value, so it must not
    // be given to eachField. After extraData it is complete.
    p.root = std::move(b.root);
    return p;
}

std::string typeError(const Value& v, std::string_view where, std::string_view type) {
    std::string what = v.describe();
    std::string m = "json: cannot unmarshal " + what + " into ";
    if (where.empty()) {
        m += "value";
    } else {
        m += "struct field ";
        m += where;
    }
    m += " of type ";
    m += type;
    return m;
}

bool foldEqual(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    // The two indices advance separately because equal characters can differ in length: the Kelvin
    // sign takes three bytes, "k" one. Comparing the sizes up front would therefore be wrong. The
    // final test refuses a mere prefix, such as "size" against "sizes".
    while (i < a.size() && j < b.size()) {
        if (foldAt(a, &i) != foldAt(b, &j)) return false;
    }
    return i == a.size() && j == b.size();
}

Failure eachField(const Value& obj, std::initializer_list<std::string_view> fields, bool refuseUnknown,
                  const std::function<Failure(size_t, const Value&)>& fn) {
    for (size_t m = 0; m < obj.keys.size(); ++m) {
        size_t idx = 0;
        bool found = false;
        for (const auto& f : fields) {
            if (foldEqual(obj.keys[m], f)) {
                found = true;
                break;
            }
            ++idx;
        }
        if (!found) {
            if (refuseUnknown) return "json: unknown field " + goQuote(obj.keys[m]);
            continue;
        }
        // A repeated key calls fn again with the same index, which is how a later duplicate wins:
        // {"size":5,"SIZE":null} decodes 5 first and then empties the field to 0. An error stops
        // here, but fields decoded earlier keep their new values.
        if (Failure f = fn(idx, obj.items[m])) return f;
    }
    return std::nullopt;
}

Failure decodeInt(const Value& v, std::string_view where, std::string_view type, int64_t* out) {
    switch (v.type) {
        case Value::Type::null: *out = 0; return std::nullopt;
        case Value::Type::integer: *out = v.i; return std::nullopt;
        case Value::Type::unsignedInt:
            // The parser delivers integers without a minus sign as unsigned, so ordinary positive
            // values arrive here. 9223372036854775807 is the last one accepted.
            if (v.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                *out = static_cast<int64_t>(v.u);
                return std::nullopt;
            }
            return "json: cannot unmarshal number " + std::to_string(v.u) + " into struct field " +
                   std::string(where) + " of type " + std::string(type);
        // Any number written with a fraction or exponent ends here, so 1.0 and 1e3 are refused
        // although their values are whole.
        case Value::Type::floating:
            return "json: cannot unmarshal number " + v.text + " into struct field " + std::string(where) +
                   " of type " + std::string(type);
        default: return typeError(v, where, type);
    }
}

Failure decodeUint(const Value& v, std::string_view where, std::string_view type, uint64_t* out) {
    switch (v.type) {
        case Value::Type::null: *out = 0; return std::nullopt;
        case Value::Type::unsignedInt: *out = v.u; return std::nullopt;
        case Value::Type::integer:
            // The parser uses the signed type for numbers written with a minus sign, so -0 passes
            // as 0 while -1 is refused.
            if (v.i >= 0) {
                *out = static_cast<uint64_t>(v.i);
                return std::nullopt;
            }
            return "json: cannot unmarshal number " + std::to_string(v.i) + " into struct field " +
                   std::string(where) + " of type " + std::string(type);
        case Value::Type::floating:
            return "json: cannot unmarshal number " + v.text + " into struct field " + std::string(where) +
                   " of type " + std::string(type);
        default: return typeError(v, where, type);
    }
}

Failure decodeString(const Value& v, std::string_view where, std::string* out) {
    // Null gives the same result as an empty string, so a caller cannot tell them apart
    // afterwards. On a type error *out keeps its previous content.
    if (v.isNull()) {
        out->clear();
        return std::nullopt;
    }
    if (v.type != Value::Type::string) return typeError(v, where, "string");
    *out = v.text;
    return std::nullopt;
}

}  // namespace varnok::jsondoc
