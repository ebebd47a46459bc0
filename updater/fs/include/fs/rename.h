// Moving folder entries: a rename, and the atomic exchange of two entries where the system has one.
#pragma once

#include <string>

#include "common/error.h"

namespace varnok {

// rename(2), failing as "rename <from> <to>: <reason>".
Status renameDir(const std::string& from, const std::string& to);

// renameat2(RENAME_EXCHANGE) on Linux, ENOSYS where there is none; callers accept a failure and
// fall back to two renames.
Status exchangeDirs(const std::string& a, const std::string& b);

}  // namespace varnok
