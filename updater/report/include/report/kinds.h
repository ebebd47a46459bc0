// Names, user-text keys and exit statuses of the error kinds.
#pragma once

#include <string_view>

#include "common/error.h"

namespace varnok {

std::string_view kindName(Kind k);     // "other" … "close_clients"
std::string_view kindTextKey(Kind k);  // "err_other" … "err_close_clients"
inline int exitStatus(Kind k) { return static_cast<int>(k == Kind::none ? Kind::other : k) + 1; }

}  // namespace varnok
