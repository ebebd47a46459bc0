/*
 * Splits and joins path names purely as text, leaving the cleaning of a parent to cleanPath.
 */
#include "fs/paths.h"

#include "fs/saferoot.h"

namespace varnok {

std::string parentDir(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // The slash stays in, so "/a" gives "/"; without it the empty rest would be cleaned to ".".
    return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path = path.substr(slash + 1);
    return std::string(path);
}

std::string join(std::string_view dir, std::string_view name) {
    std::string p(dir);
    p += '/';
    p += name;
    return p;
}

}  // namespace varnok
