#include "pkgswap/names.h"

namespace varnok::pkgswap {

namespace {

// Matched by hand: these names come from local state files of any length, and a backtracking
// matcher recurses once per character.
bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// One part of a version: 0, or 1..9999 without a leading zero.
bool versionPart(std::string_view s) {
    return allDigits(s) && s.size() <= 4 && (s.size() == 1 || s[0] != '0');
}

// Cuts a run of digits off the end of s; false when there is none.
bool cutDigits(std::string_view& s) {
    size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] >= '0' && s[s.size() - 1 - n] <= '9') ++n;
    if (n == 0) return false;
    s.remove_suffix(n);
    return true;
}

bool cutChar(std::string_view& s, char c) {
    if (s.empty() || s.back() != c) return false;
    s.remove_suffix(1);
    return true;
}

// Cuts "-YYYYMMDD-HHMMSS" off the end of s; false when it does not end so.
bool cutStamp(std::string_view& s) {
    constexpr size_t kStamp = 16;
    if (s.size() < kStamp) return false;
    const std::string_view stamp = s.substr(s.size() - kStamp);
    if (stamp[0] != '-' || !allDigits(stamp.substr(1, 8)) || stamp[9] != '-' || !allDigits(stamp.substr(10))) {
        return false;
    }
    s.remove_suffix(kStamp);
    return true;
}

// Ends in <word><digits>.<digits>.<digits>-<8 digits>-<6 digits>.
bool hasCopyEnding(std::string_view p, std::string_view word) {
    std::string_view rest = p;
    if (!cutStamp(rest) || !cutDigits(rest) || !cutChar(rest, '.') || !cutDigits(rest) || !cutChar(rest, '.') ||
        !cutDigits(rest)) {
        return false;
    }
    return rest.ends_with(word);
}

bool isLowerHex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

bool isVersion(std::string_view s) {
    const size_t a = s.find('.');
    if (a == std::string_view::npos) return false;
    const size_t b = s.find('.', a + 1);
    if (b == std::string_view::npos) return false;
    return versionPart(s.substr(0, a)) && versionPart(s.substr(a + 1, b - a - 1)) && versionPart(s.substr(b + 1));
}

bool hasOldEnding(std::string_view p) { return hasCopyEnding(p, ".old-"); }
bool hasRolledBackEnding(std::string_view p) { return hasCopyEnding(p, ".rolledback-"); }

bool isUnpackName(std::string_view base) {
    constexpr std::string_view prefix = ".VarnokQX3-new-";
    constexpr size_t kHex = 12;
    if (!base.starts_with(prefix) || base.size() < prefix.size() + kHex + 1) return false;
    const std::string_view hex = base.substr(base.size() - kHex);
    const std::string_view version = base.substr(prefix.size(), base.size() - kHex - 1 - prefix.size());
    return base[base.size() - kHex - 1] == '-' && isLowerHex(hex) && isVersion(version);
}

std::optional<CopyName> splitCopyName(std::string_view base) {
    if (base.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
    std::string_view rest = base;
    if (!cutStamp(rest)) return std::nullopt;
    const size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos || !isVersion(rest.substr(dash + 1))) return std::nullopt;
    rest = rest.substr(0, dash);
    if (rest.ends_with(".old")) {
        rest.remove_suffix(4);
    } else if (rest.ends_with(".rolledback")) {
        rest.remove_suffix(11);
    } else {
        return std::nullopt;
    }
    CopyName c;
    if (rest.size() > 1 && rest[0] == '.') {
        c.hidden = true;
        rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    c.package = rest;
    return c;
}

std::string_view stampPart(std::string_view p) { return p.size() <= 16 ? p : p.substr(p.size() - 16); }

}  // namespace varnok::pkgswap
