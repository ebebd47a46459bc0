#include "sysver_os.h"

namespace varnok {

// Not macOS: there is no product version to read.
std::string macProductVersion() { return {}; }

}  // namespace varnok
