// Names and paths of the folders a package swap works with, and the small text forms it writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnok::pkgswap {

// Go's filepath.Dir and filepath.Base.
std::string dirName(std::string_view p);
std::string baseName(std::string_view p);
// Joined with "/" and cleaned.
std::string joinPath(std::string_view a, std::string_view b);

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

// Local time as YYYYMMDD-HHMMSS, and the current time in RFC 3339 UTC.
std::string localStamp();
std::string utcNow();

// Go's rename error text: "rename <from> <to>: <reason>".
std::string renameErrText(std::string_view from, std::string_view to, int errnum);

}  // namespace varnok::pkgswap
