// Writing a whole buffer to a descriptor.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace varnok {

// Writes all of bytes, going on after a short write or a signal; an error is "write <path>: ...".
Status writeFull(int fd, std::string_view bytes, const std::string& path);

}  // namespace varnok
