// The step apply and rollback share: the folder that comes in takes the package folder's place
// and the package folder moves aside, in one exchange where the system has one.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "fs/ops.h"
#include "fs/dir_handle.h"
#include "fs/fileinfo.h"

namespace varnok {

struct FolderSwap {
    enum class Outcome {
        done,           // incoming is the package folder, the previous one lies at outgoing
        exchangedOnly,  // exchanged, but the previous folder still lies at incoming's name
        untouched,      // nothing moved
        restored,       // the second rename failed and the first was undone
        stuck,          // the second rename failed and so did its undoing
    };
    Outcome outcome = Outcome::done;
    UpdErr err;      // why it did not finish
    UpdErr backErr;  // why undoing failed (stuck)
};

// Exchange and a rename, or two renames with the first undone when the second fails. pkg and
// outgoing are names in parent, incoming a name in inDir (which may be parent); parent is
// flushed after each completed move.
FolderSwap swapFolders(Ops& ops, const DirHandle& parent, const std::string& pkg, const DirHandle& inDir,
                       const std::string& incoming, const std::string& outgoing);

// "<nil>" for a look that worked, else its error, for messages that list several looks.
std::string orNil(const Result<std::optional<FileID>>& r);

// A note on stderr about a step left for the next start, in the error line's form.
void printNote(const std::string& line);

}  // namespace varnok
