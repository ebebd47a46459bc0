// Durable, all-or-nothing replacement of a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace varnok {

// fsync of a folder so that a rename inside it survives a crash. Errors are ignored.
void syncDir(const std::string& folder);
// The same for a caller that reports a failure ("open <folder>" or "sync <folder>").
Status flushDir(const std::string& folder);

// Makes the named files of a folder and the folder itself durable in one batch: on Linux one
// syncfs of the folder's file system, which writes them all back together instead of waiting for
// each in turn; elsewhere an fsync of each. Errors name the folder or the file.
Status syncFiles(const std::string& folder, const std::vector<std::string>& names);

// A new file (never an existing one or a link) with bytes, not flushed: for a file that a
// later batch sync makes durable. A failed write removes it.
Status writeNewFile(const std::string& path, std::string_view bytes);

// Makes one file's content durable (the data and what is needed to read it back).
Status syncFile(const std::string& path);

// Replaces the confined path with bytes: a temporary "<path>.new-<32 hex>" beside it, written and
// flushed, then renamed onto path and the folder flushed. A reader, or the next start after a
// crash, sees the whole old or the whole new content; on any failure seen here the temporary
// file is removed.
Status AtomicWrite(const std::string& root, const std::string& path, std::string_view bytes);

// The same replacement for a path the caller has chosen freely (no root to confine it to), such
// as an output file of the publisher; a failing flush of the folder is reported.
Status replaceFile(const std::string& path, std::string_view bytes);

}  // namespace varnok
