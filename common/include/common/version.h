#pragma once

#include <string>
#include <string_view>

namespace varnok {

inline constexpr std::string_view programVersion = "0.2.7-xplat";
inline constexpr std::string_view compatVersion = "1.4.5";

// The build's package-channel test modulus (hex); empty in every shipped build.
std::string_view testModulus();

// "varnok-update <version> compat=<compat>[ TEST-KEY marker]\n"
std::string versionLine();

}  // namespace varnok
