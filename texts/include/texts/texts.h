// The player-facing text catalogue: 53 keys, eight languages.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace varnok {

inline constexpr std::array<std::string_view, 8> languages{"de", "en", "tr", "pl", "ro", "es", "fr", "it"};
inline constexpr size_t kEnglish = 1;

struct CatalogueEntry {
    std::string_view key;
    std::array<std::string_view, 8> text;  // indexed like `languages`
};

// Entries in catalogue order.
std::span<const CatalogueEntry> textCatalogue();

// Position of an exactly matching code, else English.
size_t langIndex(std::string_view code);

// The key's text in the language; an unknown key yields the key itself.
std::string_view textFor(std::string_view key, std::string_view code);

// The `texts` command's object: every key plus "lang", as one JSON line without the line feed.
std::string textsObject(std::string_view code);

}  // namespace varnok
