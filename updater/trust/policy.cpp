/*
 * Decides which relative paths a release may name, and whether each one is of class replace or
 * seed. Policy checks the form of the path first, then splits it at the slashes, then looks the
 * result up in fixed tables and folder rules. A path that matches nothing is refused, so a new
 * kind of file needs a new table entry or rule.
 */
#include "trust/policy.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/strings.h"

namespace varnok {

namespace {

constexpr size_t maxPathLen = 180;

bool isRunChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Runs of [A-Za-z0-9_-] joined by single dots.
bool wellFormed(std::string_view e) {
    // With both ends checked here, the loop has only doubled dots and foreign characters left to
    // find.
    if (e.empty() || e.front() == '.' || e.back() == '.') return false;
    char prev = 0;
    for (char c : e) {
        if (c == '.') {
            if (prev == '.') return false;
        } else if (!isRunChar(c)) {
            return false;
        }
        prev = c;
    }
    return true;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool equalsFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, alone or before a dot.
bool deviceName(std::string_view e) {
    // Only the part before the first dot counts: "nul.tar.gz" gives "nul". Without a dot the whole
    // name is the stem.
    std::string_view stem = e.substr(0, e.find('.'));
    for (std::string_view d : {"CON", "PRN", "AUX", "NUL"})
        if (equalsFold(stem, d)) return true;
    if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
        std::string_view head = stem.substr(0, 3);
        if (equalsFold(head, "COM") || equalsFold(head, "LPT")) return true;
    }
    return false;
}

template <size_t N>
bool inTable(const std::array<std::string_view, N>& table, std::string_view p) {
    return std::find(table.begin(), table.end(), p) != table.end();
}

bool folderRule(const std::vector<std::string_view>& el, std::string_view dir, std::string_view suffix) {
    // The suffix test alone would accept "pack/.pck"; wellFormed has already refused that name for
    // its leading dot.
    return el.size() == 2 && el[0] == dir && el[1].ends_with(suffix);
}

}  // namespace

std::string_view className(FileClass c) { return c == FileClass::seed ? "seed" : "replace"; }

Result<FileClass> Policy(std::string_view path) {
    if (path.empty() || path.size() > maxPathLen || path.find('\\') != std::string_view::npos ||
        path.front() == '/')
        return errf(Kind::integrity, "unzulässiger Dateipfad");

    auto refused = [&] { return errf(Kind::integrity, "unzulässiger Dateipfad: " + goQuote(path)); };

    std::vector<std::string_view> el;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        // "pack/a.pck" yields "pack" and "a.pck". A doubled or trailing slash yields an empty
        // element, which wellFormed refuses.
        el.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (el.size() > 2) return refused();
    for (std::string_view e : el)
        if (!wellFormed(e) || deviceName(e)) return refused();

    // The lookups compare exact case, unlike the device name test.
    if (el.size() == 1 && inTable(rootFiles, path)) return FileClass::replace;
    if (inTable(runtimeFiles, path)) return FileClass::replace;
    if (folderRule(el, "pack", ".pck") || folderRule(el, "bgm", ".mp3")) return FileClass::replace;
    if (inTable(seedConfigFiles, path)) return FileClass::seed;
    if (folderRule(el, "mark", ".tga") || folderRule(el, "upload", ".jpg")) return FileClass::seed;
    return errf(Kind::integrity, "Datei gehört nicht zum erlaubten Clientumfang: " + goQuote(path));
}

}  // namespace varnok
