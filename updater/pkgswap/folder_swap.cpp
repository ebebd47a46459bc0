/*
 * Puts an incoming folder in the package's place and reports how far it got, so that the caller
 * knows whether to discard, finish or stop.
 */
#include "folder_swap.h"

#include "common/fd_io.h"

namespace varnok {

FolderSwap swapFolders(Ops& ops, const DirHandle& parent, const std::string& pkg, const DirHandle& inDir,
                       const std::string& incoming, const std::string& outgoing) {
    using Outcome = FolderSwap::Outcome;
    // Any failed exchange leads to the two renames, between which no folder lies at pkg.
    if (ops.exchange(parent, pkg, inDir, incoming)) {
        parent.sync();
        // The new package is already in place, so a failure here is not undone.
        if (auto r = ops.rename(inDir, incoming, parent, outgoing); !r) return {Outcome::exchangedOnly, r.error(), {}};
    } else {
        if (auto r = ops.rename(parent, pkg, parent, outgoing); !r) return {Outcome::untouched, r.error(), {}};
        if (auto r = ops.rename(inDir, incoming, parent, pkg); !r) {
            auto back = ops.rename(parent, outgoing, parent, pkg);
            if (!back) return {Outcome::stuck, r.error(), back.error()};
            parent.sync();
            return {Outcome::restored, r.error(), {}};
        }
    }
    parent.sync();
    return {};
}

std::string orNil(const Result<std::optional<FileID>>& r) { return r ? "<nil>" : r.error().msg; }

void printNote(const std::string& line) { writeOut(2, "varnok-update: other: " + line + "\n"); }

}  // namespace varnok
