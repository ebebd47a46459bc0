// The operating-system version a package's minimum is compared with.
#pragma once

#include <string>
#include <string_view>

namespace varnok {

// macos: the product version (kern.osproductversion, else sw_vers); linux*: the glibc version
// from getconf; anything else, or a failed measurement: empty. Never fails.
std::string SystemVersion(std::string_view platform);

// The glibc version in the output of "getconf GNU_LIBC_VERSION" ("glibc 2.36" -> "2.36"), or
// empty unless it is exactly two fields of which the first is "glibc".
std::string glibcFromGetconf(std::string_view out);

}  // namespace varnok
