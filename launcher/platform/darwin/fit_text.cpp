#include "fit_text.h"

#include <vector>

namespace varnok::launcher::darwin_backend {

namespace {

constexpr const char* kEllipsis = "\u2026";

// Byte offsets where each character starts, and the text's length at the end.
std::vector<size_t> characterStarts(const std::string& text) {
    std::vector<size_t> out;
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(i);
    out.push_back(text.size());
    return out;
}

// A break before the ellipsis would leave it alone on a line, after it a gap no one wrote.
std::string trimmedEnd(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
    return s;
}

std::string trimmedStart(std::string s) {
    size_t n = 0;
    while (n < s.size() && (s[n] == ' ' || s[n] == '\n')) ++n;
    return s.substr(n);
}

}  // namespace

std::string fitText(const std::string& text, Cut cut, const std::function<bool(const std::string&)>& fits) {
    if (fits(text)) return text;
    const std::vector<size_t> at = characterStarts(text);
    const size_t count = at.size() - 1;
    auto candidate = [&](size_t keep) {
        if (cut == Cut::end) return trimmedEnd(text.substr(0, at[keep])) + kEllipsis;
        const size_t head = (keep + 1) / 2, tail = keep / 2;
        return trimmedEnd(text.substr(0, at[head])) + kEllipsis + trimmedStart(text.substr(at[count - tail]));
    };
    // The longest kept count that fits, by halving: count itself is known not to.
    size_t lo = 0, hi = count;
    while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        (fits(candidate(mid)) ? lo : hi) = mid;
    }
    return candidate(lo);
}

}  // namespace varnok::launcher::darwin_backend
