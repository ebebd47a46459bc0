// Durable, all-or-nothing replacement of a file.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace varnok {

// fsync of a folder so that a rename inside it survives a crash. Errors are ignored.
void syncDir(const std::string& folder);

// Replaces the confined path with bytes: a temporary "<path>.new-<32 hex>" beside it, written and
// flushed, then renamed onto path and the folder flushed. A reader, or the next start after a
// crash, sees the whole old or the whole new content; on any failure seen here the temporary
// file is removed.
Status AtomicWrite(const std::string& root, const std::string& path, std::string_view bytes);

}  // namespace varnok
