#include "trust/client_paths.h"

#include "fs/saferoot.h"
#include "trust/policy.h"

namespace varnok {

Result<std::string> InRoot(std::string_view root, std::string_view rel) {
    if (auto c = Policy(rel); !c) return std::unexpected(c.error());
    // check refuses a cleaned path that leaves the root, as well as links on the way.
    std::string p = cleanPath(std::string(root) + "/" + std::string(rel));
    if (auto st = check(root, p); !st) return std::unexpected(st.error());
    return p;
}

Result<std::string> InRootOnDisk(std::string_view root, std::string_view rel) {
    if (rel != "README.txt") return InRoot(root, rel);
    if (auto c = Policy(rel); !c) return std::unexpected(c.error());
    std::string p = std::string(root) + "/Patchnotizen/README.txt";
    if (auto st = check(root, p); !st) return std::unexpected(st.error());
    return p;
}

}  // namespace varnok
