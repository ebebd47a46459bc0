// Swapping the installed Linux package folder: in with a verified new package (the previous one
// is kept), back to the kept one, and the repair of a swap that was cut off.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "xplat/download.h"
#include "xplat/state.h"
#include "engine/updater_ops.h"
#include "fs/dir_handle.h"
#include "pkgswap/journal.h"

namespace varnok {

// Unpacks the verified archive (through its checked descriptor) beside the package folder,
// checks it, and swaps it in. Returns where the previous package lies afterwards.
Result<std::string> ApplyLinux(UpdaterOps& ops, const XplatState& st, const VerifiedPackage& archive,
                               const std::string& pkg, std::string_view currentVersion, std::string_view newVersion);

// Swaps the kept previous package back in. Returns where the replaced package lies, or empty when
// it was discarded.
Result<std::string> RollbackLinux(UpdaterOps& ops, const XplatState& st, const std::string& pkg);

// The bookkeeping after the folders of a swap or rollback are in their final places.
Status finishSwap(Ops& ops, const XplatState& st, const SwapJournal& j);
Status finishRollback(const XplatState& st, const SwapJournal& j);

// Removes empty unpack folders of this user in parent: a run stopped between making one and
// recording it leaves one behind, with nothing in it to lose.
void removeEmptyUnpackFolders(const std::string& parent);

// Removes the folder name in parent when it is empty and belongs to this user. One of another
// user stays, and a line on the error output says so; other failures (not empty) are ignored.
void removeOwnEmptyFolder(const DirHandle& parent, const std::string& name);
void removeOwnEmptyFolder(const std::string& folder);

// Deletes old and rolled-back copies beside the package folder except keep; failures ignored.
void pruneOld(Ops& ops, const std::string& pkg, const std::string& keep);

// Finishes or undoes an interrupted swap or rollback from its journal. Returns the package
// folder, or empty when there was nothing to recover.
Result<std::string> RecoverSwap(Ops& ops, const XplatState& st);

}  // namespace varnok
