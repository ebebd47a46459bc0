#include "trust/feed_layout.h"

namespace varnok {

namespace {

// Bytes a path segment may carry as they are.
bool keptInSegment(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '_': case '.': case '~':
        case '$': case '&': case '+': case ':': case '=': case '@':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string escapePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size() + path.size() / 4);
    // "/" separates the elements and stays; within an element every other byte is encoded.
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '/' || keptInSegment(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace varnok
