// Names of the folders a package swap works with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnok::pkgswap {

// Three numbers 0..9999 without leading zeros, joined by dots.
bool isVersion(std::string_view s);
// Ends in ".old-<a.b.c>-<8 digits>-<6 digits>".
bool hasOldEnding(std::string_view p);
// Ends in ".rolledback-<a.b.c>-<8 digits>-<6 digits>".
bool hasRolledBackEnding(std::string_view p);
// ".VarnokQX3-new-<version>-<12 hex>".
bool isUnpackName(std::string_view base);
// A kept or set-aside copy's folder name, "[.]<package>.old-<version>-<YYYYMMDD>-<HHMMSS>" or
// with ".rolledback-", split into its parts; nothing for any other name.
struct CopyName {
    bool hidden = false;          // the leading dot of a copy hidden beside the package
    std::string_view package;     // the package folder's name
};
std::optional<CopyName> splitCopyName(std::string_view base);
// The last 16 characters (the time stamp part of a copy name), or the whole text when shorter.
std::string_view stampPart(std::string_view p);

}  // namespace varnok::pkgswap
