// Patches: a changed file whose older version is in the client folder is rebuilt from the chunks
// of that version which the release's signed chunk index still names; only the rest is fetched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/journal.h"
#include "feed/feed.h"

namespace varnok {

struct PatchPlan {
    bool patched = false;                  // new-<k> holds the reused bytes; fetch only `ranges`
    std::vector<Feed::ByteRange> ranges;   // what is still missing, adjacent chunks merged
    int64_t reused = 0;                    // bytes taken from local files
};

// Whether a change may be patched: its older version is here and the release names an index.
bool patchCandidate(const Change& c);

// For each change, whether it is patched. A patched change's new-<k> is made in folder with every
// chunk a local file already has; anything in doubt (no index, an index that is not the signed
// one or does not decode, a local file that cannot be read, nothing to reuse) leaves the change
// to be fetched whole. Never fails: the whole file is always the way out.
std::vector<PatchPlan> planPatches(Feed& feed, const std::string& root, const std::string& folder, int64_t serial,
                                   const std::vector<Change>& changes);

}  // namespace varnok
