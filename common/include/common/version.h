#pragma once

#include <string>
#include <string_view>

namespace varnok {

// "0.2.7-xplat"; defined with the build settings (a test build of a newer package sets another).
extern const std::string_view programVersion;
inline constexpr std::string_view compatVersion = "1.4.5";

// The build's package-channel test modulus (hex); empty in every shipped build.
std::string_view testModulus();

// "varnok-update <version> compat=<compat>[ TEST-KEY marker]\n"
std::string versionLine();

}  // namespace varnok
