// The package channel's commands (every command word beginning with "xplat-").
#pragma once

#include <span>
#include <string>

namespace varnok {

// args[0] is the command word; returns the exit status.
int xplatMain(std::span<const std::string> args);

}  // namespace varnok
