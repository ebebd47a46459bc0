// Path names as text: parent, last element, joining. Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace varnok {

// All but the last element, cleaned: "a/b/" -> "a/b", "a" -> ".", "/a" -> "/", "" -> ".".
std::string parentDir(std::string_view path);

// The last element, trailing slashes dropped: "a/b/" -> "b", "" -> ".", "/" -> "/".
std::string baseName(std::string_view path);

// dir + "/" + name, for a name that is one element.
std::string join(std::string_view dir, std::string_view name);

}  // namespace varnok
