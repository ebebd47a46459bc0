// Confinement of every path to a root folder: no way out, no symbolic link on the way.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace varnok {

// Lexically cleaned path: no "." or ".." elements, no doubled or trailing "/": "a//b/./c/.." ->
// "a/b", "/../x" -> "/x", "../x" stays, "" -> ".".
std::string cleanPath(std::string_view p);

// Absolute (against the working folder) and cleaned.
Result<std::string> absPath(std::string_view p);

// Resolves a root once: absolute, every link resolved, an existing folder, not "/" and at
// least four bytes long. Its refusals have kind other.
Result<std::string> SafeRoot(std::string_view dir);

// Confines a path (absolute, or relative to the working folder) to a resolved root: it must lie
// inside it, and no existing element below the root, the target included, may be a link.
// Missing elements end the walk successfully.
Status check(std::string_view root, std::string_view path);

}  // namespace varnok
