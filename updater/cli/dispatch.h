#pragma once

#include <span>
#include <string>

namespace varnok {

// The usage text (stderr); returns 64.
int usage();

// Ignores the broken-pipe signal for the rest of the run when a program reads the output.
void ignoreBrokenPipe(bool machineReader);

// Runs the command line without the program name; returns the exit status.
int dispatch(std::span<const std::string> args);

}  // namespace varnok
