#pragma once

#include <span>
#include <string>

namespace varnok {

// Runs the command line without the program name through the command table; returns the exit
// status, which only main turns into the end of the process.
int dispatch(std::span<const std::string> args);

}  // namespace varnok
