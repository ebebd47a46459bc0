// Where things live below the feed's base URL: the updater fetches them there, the publisher
// lays them out there.
#pragma once

#include <string>
#include <string_view>

namespace varnok {

// Percent-encodes each "/"-separated element of a path as a URL path segment.
std::string escapePath(std::string_view path);

}  // namespace varnok
