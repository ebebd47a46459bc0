// Whole writes to a descriptor.
#pragma once

#include <string_view>

namespace varnok {

// Writes all of s with as few write calls as the kernel allows (one for a pipe line); errors ignored.
void writeOut(int fd, std::string_view s);

}  // namespace varnok
