// Whole-file advisory locks (flock) that keep two processes off the same work. The lock belongs
// to the open file: it ends when the descriptor is closed or the process ends, crash included.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/error.h"
#include "fs/unique_fd.h"

namespace varnok {

// Opens path with flags (never through a link at its last element; O_CREAT makes it with mode)
// and takes an exclusive lock without waiting. Nothing when another open file holds the lock.
Result<std::optional<UniqueFd>> tryLockFile(const std::string& path, int flags, mode_t mode = 0644);

}  // namespace varnok
