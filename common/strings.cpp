/*
 * Implements the shared text helpers together with sysErr, which builds an error message from an
 * errno value. The UTF-8 functions all rest on utf8Seq: it reports a length or 0, and each caller
 * decides what an invalid byte becomes, be it a refusal, an escape or U+FFFD. Callers that go on
 * after an invalid byte advance by one, so decoding picks up again at the next possible start.
 */
#include "common/strings.h"

#include <cctype>
#include <cstring>

#include "common/error.h"

namespace varnok {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
size_t utf8Seq(std::string_view s, size_t i, char32_t* cp) {
    // i must be below s.size(); this is not checked.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    size_t len;
    char32_t min;
    char32_t c;
    // The lead byte gives the length, the smallest code point that needs it and the first bits. C3
    // A9 starts with c = 3, and the next byte makes it (3 << 6) | 0x29 = 0xE9.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, min = 0x80, c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, min = 0x800, c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, c = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, values beyond Unicode and surrogates: C0 AF would decode to 0x2F,
    // which is below the minimum of 0x80. *cp is written only on success.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *cp = c;
    return len;
}

// Code points that print as nothing or as blank space a reader cannot tell apart from none:
// controls, format characters, separators other than the ASCII blank, private use and
// noncharacters. Sorted, inclusive ranges.
struct Range {
    char32_t lo, hi;
};
constexpr Range kUnprintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

bool printable(char32_t cp) {
    // Every plane ends in two noncharacters.
    if ((cp & 0xFFFE) == 0xFFFE) return false;
    // Stopping at the first range above cp works only while the table stays sorted: U+00E9 passes
    // the ranges ending at 0x1F and 0xA0, then lies below 0xAD and is printable.
    for (const Range& r : kUnprintable) {
        if (cp < r.lo) return true;
        if (cp <= r.hi) return false;
    }
    return true;
}

}  // namespace

size_t decodeUtf8(std::string_view s, size_t i, char32_t* cp) { return utf8Seq(s, i, cp); }

bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        const size_t n = utf8Seq(s, i, &cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string goQuote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        const size_t n = utf8Seq(s, i, &cp);
        // Escapes just this byte; the bytes after it are decoded anew and may be valid.
        if (n == 0) {
            const auto b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                // Controls without a short escape of their own; two digits are enough, as in \x01
                // or \x7f.
                if (cp < 0x20 || cp == 0x7F) {
                    out += "\\x";
                    out += hex[cp >> 4];
                    out += hex[cp & 15];
                } else if (!printable(cp)) {
                    // Invisible characters would make a foreign name look like a known one.
                    const int digits = cp > 0xFFFF ? 8 : 4;
                    out += cp > 0xFFFF ? "\\U" : "\\u";
                    for (int k = digits - 1; k >= 0; --k) out += hex[(cp >> (4 * k)) & 15];
                } else {
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string errnoText(int errnum) {
    std::string t = std::strerror(errnum);
    // tolower is undefined for negative values, which a plain char can hold, hence the cast.
    if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
    return t;
}

std::string repairedUtf8(std::string_view s) {
    std::string out;
    // Only a first guess at the size: an invalid byte grows to the three bytes of U+FFFD.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const size_t n = decodeUtf8(s, i, &cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Comparing ranges keeps the result independent of the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool isLowerHex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string hexLower(std::string_view bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Without the unsigned type, bytes from 0x80 could be negative and index outside hex. 0xAF
        // gives "af".
        const auto b = static_cast<unsigned char>(c);
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// "open" with "/x" and ENOENT gives "open /x: no such file or directory"; an empty path is left
// out together with its blank.
std::unexpected<UpdErr> sysErr(std::string_view op, std::string_view path, int errnum) {
    std::string m(op);
    if (!path.empty()) {
        m += ' ';
        m += path;
    }
    m += ": ";
    m += errnoText(errnum);
    return plainErr(std::move(m));
}

// The result points into the memory of s and must not outlive it. For " ab " the first kept index
// is 1 and the last 2, so the length is 2.
std::string_view trimAscii(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
    // An empty text is found at every position, so the loop below would never end.
    if (what.empty()) return text;
    // Searching on behind the inserted text lets "a" be replaced by "aa" without matching its own
    // result.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

}  // namespace varnok
