// Small file helpers shared by the engine's source files (not for other folders).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "fs/makedirs.h"

namespace varnok::engine_detail {

inline std::string join(std::string_view dir, std::string_view name) {
    std::string p(dir);
    p += '/';
    p += name;
    return p;
}

// The entry's information without following a link; nothing when the look-up fails.
std::optional<struct stat> lookAt(const std::string& path);

// Names in the folder (without "." and ".."), in ascending byte order.
Result<std::vector<std::string>> listDir(const std::string& path);

// The content of a file (not followed through a link), at most max + 1 bytes: a longer result
// tells the caller that the file grew beyond max.
Result<std::string> readWhole(const std::string& path, int64_t max);


}  // namespace varnok::engine_detail
