/*
 * Turns a client path into a path below the client folder, either as given or with README.txt
 * mapped to its place on disk. Policy must accept the path before anything is joined. InRootOnDisk
 * takes OnDiskPath's result and adds the check call.
 */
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

Result<std::string> OnDiskPath(std::string_view root, std::string_view rel) {
    if (auto c = Policy(rel); !c) return std::unexpected(c.error());
    if (rel == "README.txt") return std::string(root) + "/Patchnotizen/README.txt";
    std::string p = cleanPath(std::string(root) + "/" + std::string(rel));
    // The slash after root counts: for root "/client", "/client-old/x" shares the bare prefix but
    // is refused.
    if (!p.starts_with(std::string(root) + "/")) return errf(Kind::integrity, "Pfad verlässt den Clientordner");
    return p;
}

Result<std::string> InRootOnDisk(std::string_view root, std::string_view rel) {
    auto p = OnDiskPath(root, rel);
    if (!p) return p;
    if (auto st = check(root, *p); !st) return std::unexpected(st.error());
    return p;
}

}  // namespace varnok
