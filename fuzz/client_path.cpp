// A client path from a manifest or a journal: the client file policy, then the join to the
// client folder.
#include <cstdint>

#include "support.h"
#include "trust/client_paths.h"
#include "trust/policy.h"

using namespace varnok;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view rel = fuzz::text(data, size);
    const std::string& root = fuzz::scratchDir();
    const auto cls = Policy(rel);
    auto joined = InRoot(root, rel);
    auto onDisk = InRootOnDisk(root, rel);
    if (!cls) {
        fuzz::require(cls.error().kind == Kind::integrity, "a refused path has kind integrity");
        fuzz::require(!joined && !onDisk, "a path the policy refuses is never joined");
        return 0;
    }
    fuzz::require(rel.size() <= 180 && rel.front() != '/' && rel.find('\\') == std::string_view::npos,
                  "an accepted path is short, relative and has no backslash");
    fuzz::require(!fuzz::hasDotElement(rel), "an accepted path has no empty, . or .. element");
    fuzz::require(rel.find('\0') == std::string_view::npos, "an accepted path has no NUL");
    fuzz::require(className(*cls) == "replace" || className(*cls) == "seed", "one of the two classes");
    // The client folder holds nothing, so nothing on the way can be a link: every accepted path
    // joins, and lands inside the folder under its own name.
    fuzz::require(joined && *joined == root + "/" + std::string(rel), "an accepted path joins below the root");
    fuzz::require(onDisk.has_value(), "an accepted path joins on disk");
    fuzz::require(onDisk->starts_with(root + "/") && !fuzz::hasDotElement(onDisk->substr(root.size() + 1)),
                  "the on-disk path stays below the root");
    return 0;
}
