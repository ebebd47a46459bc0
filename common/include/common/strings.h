// Text helpers shared by the updater and the publisher.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnok {

// A text in double quotes with backslash escapes: a"b<newline> -> "a\"b\n"; a byte that is not
// UTF-8 -> \xff, a control character -> \x01, an invisible one -> \u200b.
std::string goQuote(std::string_view s);

// The message of an errno value with its first letter lowered: ENOENT -> "no such file or directory".
std::string errnoText(int errnum);

bool validUtf8(std::string_view s);

// Length of the UTF-8 sequence at s[i] with its code point, or 0 when it is invalid.
size_t decodeUtf8(std::string_view s, size_t i, char32_t* cp);

// s with every byte of an invalid UTF-8 sequence replaced by U+FFFD.
std::string repairedUtf8(std::string_view s);

// ASCII letters lowered; other bytes (UTF-8 included) unchanged.
std::string asciiLower(std::string_view s);

// s without leading and trailing ASCII white space (blank, \t, \n, \r, \v, \f).
std::string_view trimAscii(std::string_view s);

// A SHA-256 digest as written in signed documents: exactly 64 lower-case hex characters.
bool isLowerHex64(std::string_view s);

// Lower-case hexadecimal of bytes.
std::string hexLower(std::string_view bytes);

// text with every `what` replaced by `with`, left to right; replaced text is not searched again.
std::string replaceAll(std::string text, std::string_view what, std::string_view with);

}  // namespace varnok
