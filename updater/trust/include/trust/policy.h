// Which client paths the updater may touch, and how it treats each one.
#pragma once

#include <array>
#include <string_view>

#include "common/error.h"

namespace varnok {

// Update class of an accepted client path.
enum class FileClass {
    replace,  // kept byte-identical to the release
    seed,     // installed only when missing, then the player's
};

// "replace" or "seed".
std::string_view className(FileClass c);

// The fixed tables (exact, case-sensitive).
inline constexpr std::array<std::string_view, 5> rootFiles = {
    "VarnokQX3.exe", "START.cmd", "README.txt", "BUILD-INFO.json", "SOURCE-PATCH.diff"};
inline constexpr std::array<std::string_view, 4> runtimeFiles = {
    "d3dx9_43.dll", "d3dcompiler_43.dll", "docs/DirectX-LICENSE.txt", "docs/DirectX-NOTICE.txt"};
inline constexpr std::array<std::string_view, 4> seedConfigFiles = {
    "config/channel.inf", "config/locale.cfg", "config/tormel.cfg", "config/mouse.cfg"};

// Classifies a client path (relative, "/" as separator). Every refusal has kind integrity.
Result<FileClass> Policy(std::string_view path);

}  // namespace varnok
