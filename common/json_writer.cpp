/*
 * Builds JSON text by appending to strings: toJson turns a whole object into one line, while
 * JsonRecord grows its body one member at a time. Both send keys and values through
 * appendJsonString and appendJsonScalar, so the same escaping holds everywhere except for text
 * handed to raw. Members come out in the order they are iterated or added.
 */
#include "common/json_writer.h"

#include "common/strings.h"

namespace varnok {

void appendJsonString(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    auto uescape = [&](unsigned cp) {
        out += "\\u";
        out += hex[(cp >> 12) & 15];
        out += hex[(cp >> 8) & 15];
        out += hex[(cp >> 4) & 15];
        out += hex[cp & 15];
    };
    out += '"';
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        const size_t n = decodeUtf8(s, i, &cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for each invalid byte
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            // These are legal inside a JSON string but have a meaning in HTML or in older
            // JavaScript source, so they are escaped to let the output be embedded there.
            case '<':
            case '>':
            case '&':
            case 0x2028:
            case 0x2029: uescape(cp); break;
            default:
                if (cp < 0x20) {
                    uescape(cp);
                } else {
                    // Copies the original bytes of the sequence, so valid non-ASCII text stays
                    // UTF-8.
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
}

void appendJsonScalar(std::string& out, const JsonScalar& v) {
    if (const auto* s = std::get_if<std::string>(&v)) {
        appendJsonString(out, *s);
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
        out += std::to_string(*n);
    } else {
        out += std::get<bool>(v) ? "true" : "false";
    }
}

std::string toJson(const JsonObject& obj) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : obj) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, k);
        out += ':';
        appendJsonScalar(out, v);
    }
    out += '}';
    return out;
}

JsonRecord& JsonRecord::field(std::string_view key, const JsonScalar& v) {
    // A body of one character holds just its opening, so the first member gets no comma before it.
    if (body_.size() > 1) body_ += ',';
    appendJsonString(body_, key);
    body_ += ':';
    appendJsonScalar(body_, v);
    return *this;
}

// Only the key is escaped; json goes in as it is and must already be one complete JSON value, or
// the whole record becomes unreadable.
JsonRecord& JsonRecord::raw(std::string_view key, std::string_view json) {
    if (body_.size() > 1) body_ += ',';
    appendJsonString(body_, key);
    body_ += ':';
    body_ += json;
    return *this;
}

}  // namespace varnok
