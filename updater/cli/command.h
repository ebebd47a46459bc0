// What a command's handler hands back to the dispatcher.
#pragma once

#include "common/error.h"

namespace varnok {

// The exit status (0, or 64 for the usage text, which the dispatcher prints), or the error that
// ended the command, which the dispatcher reports in the command's output mode.
using Outcome = Result<int>;

}  // namespace varnok
