#include "folder_swap.h"

#include "common/fd_io.h"
#include "fs/atomic_write.h"
#include "fs/paths.h"

namespace varnok {

FolderSwap swapFolders(Ops& ops, const std::string& pkg, const std::string& incoming, const std::string& outgoing) {
    using Outcome = FolderSwap::Outcome;
    const std::string parent = parentDir(pkg);
    if (ops.exchange(pkg, incoming)) {
        syncDir(parent);
        if (auto r = ops.rename(incoming, outgoing); !r) return {Outcome::exchangedOnly, r.error(), {}};
    } else {
        if (auto r = ops.rename(pkg, outgoing); !r) return {Outcome::untouched, r.error(), {}};
        if (auto r = ops.rename(incoming, pkg); !r) {
            auto back = ops.rename(outgoing, pkg);
            if (!back) return {Outcome::stuck, r.error(), back.error()};
            syncDir(parent);
            return {Outcome::restored, r.error(), {}};
        }
    }
    syncDir(parent);
    return {};
}

std::string orNil(const Result<std::optional<FileID>>& r) { return r ? "<nil>" : r.error().msg; }

void printNote(const std::string& line) { writeOut(2, "varnok-update: other: " + line + "\n"); }

}  // namespace varnok
