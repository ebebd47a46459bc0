// Facts about the user's desktop read from the environment, apart from GTK so they are plain
// functions of the variables they read.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace varnok::launcher::linux_backend {

// Looks a variable up; nullptr when it is not set (getenv's contract).
using EnvLookup = std::function<const char*(const char*)>;

// LANGUAGE's list first, then LC_ALL, LC_MESSAGES and LANG; "de_AT.UTF-8@euro" -> "de_AT",
// C/POSIX and empty entries left out, each name once.
std::vector<std::string> preferredLanguagesFrom(const EnvLookup& env);

// The user's home: $HOME, else the password database.
std::string homeFrom(const EnvLookup& env);

// ${XDG_DATA_HOME:-$HOME/.local/share}/VarnokQX3; a relative XDG_DATA_HOME is ignored as the
// XDG rules ask.
std::string dataDirFrom(const EnvLookup& env);

// $HOME/Applications: Linux has no system-wide folder a user may install apps into unasked.
std::string installDirFrom(const EnvLookup& env);

}  // namespace varnok::launcher::linux_backend
