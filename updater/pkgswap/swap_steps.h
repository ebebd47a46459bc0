// The steps of a package swap that tests replace: the folder rename (to make it fail or to stop
// the process right after it) and a probe called between a folder's checks and its removal.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace varnok {

using RenameFn = std::function<Status(const std::string& from, const std::string& to)>;

// rename(2) with Go's error text "rename <from> <to>: <reason>".
Status renameDirOS(const std::string& from, const std::string& to);

// The rename every swap, rollback and recovery step uses; renameDirOS unless replaced.
extern RenameFn renameDir;

// Called with a point name and the folder concerned after a folder has passed its checks and
// right before it is removed ("tmp-checked", "copy-checked"). Does nothing unless replaced.
using ProbeFn = std::function<void(std::string_view point, const std::string& path)>;
extern ProbeFn swapProbeHook;
inline void swapProbe(std::string_view point, const std::string& path) {
    if (swapProbeHook) swapProbeHook(point, path);
}

// Whether a game client runs; GameRunning unless replaced (tests make it answer on request
// without starting a process that every other updater on the machine would see).
using GameProbeFn = std::function<bool()>;
extern GameProbeFn swapGameRunning;

}  // namespace varnok
