// The entries of a folder, sorted.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace varnok {

// Names in the folder (without "." and ".."), in ascending byte order.
Result<std::vector<std::string>> listDir(const std::string& path);

// The same for a folder already open as fd, which the call takes over and closes; path names it
// in messages.
Result<std::vector<std::string>> listOpenDir(int fd, const std::string& path);

}  // namespace varnok
