// Reading an app bundle's Info.plist (XML or binary form).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace varnok::launcher {

// The text-valued top-level keys of <bundle>/Contents/Info.plist; nothing when the file is
// missing, unreadable or not a dictionary.
std::optional<std::map<std::string, std::string>> readInfoPlist(const std::string& bundle);

}  // namespace varnok::launcher
