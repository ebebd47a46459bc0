#include "common/game_client.h"

namespace varnok {

namespace {

constexpr std::string_view ownMarker = "varnok-update";

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Where lowerNeedle first occurs in hay, ASCII letters compared in any case.
size_t findFolded(std::string_view hay, std::string_view lowerNeedle) {
    const size_t n = lowerNeedle.size();
    if (n == 0 || hay.size() < n) return std::string_view::npos;
    for (size_t i = 0; i + n <= hay.size(); ++i) {
        if (lowerAscii(hay[i]) != lowerNeedle[0]) continue;
        size_t k = 1;
        while (k < n && lowerAscii(hay[i + k]) == lowerNeedle[k]) ++k;
        if (k == n) return i;
    }
    return std::string_view::npos;
}

}  // namespace

bool isClientCommandLine(std::string_view line) {
    for (std::string_view name : clientNames) {
        size_t at = findFolded(line, name);
        if (at == std::string_view::npos) continue;
        // Only the first occurrence is judged: glued to a word, it does not count.
        if (at > 0) {
            char before = line[at - 1];
            if (before != '\\' && before != '/' && before != ':' && before != ' ') continue;
        }
        if (findFolded(line, ownMarker) == std::string_view::npos) return true;
    }
    return false;
}

std::string_view psArgsLine(char* bytes, std::size_t size) {
    while (size > 0 && bytes[size - 1] == '\0') --size;
    for (std::size_t i = 0; i < size; ++i)
        if (bytes[i] == '\0' || bytes[i] == '\n') bytes[i] = ' ';
    return std::string_view(bytes, size);
}

}  // namespace varnok
