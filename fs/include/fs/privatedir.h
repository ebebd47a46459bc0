// Folders the updater keeps for itself, readable by its user only.
#pragma once

#include <string>

#include "common/error.h"

namespace varnok {

// Sets a real folder (not a link) to 0700 when its last element is exactly name, it belongs to
// this user and its permission bits differ. Anything else, and every error, is left alone.
void tightenOwnDir(const std::string& path, const std::string& name);

// Creates the folder with 0700 or accepts an existing one of this user (tightened to 0700); a file
// or link in its place fails with "<path> ist kein Ordner", a folder of another user with
// "<path> gehört einem anderen Benutzer".
Status ensurePrivateDir(const std::string& path);

}  // namespace varnok
