/*
 * Deletes a folder depth first, since rmdir accepts only an empty one. The first error ends the
 * run, and entries removed before it stay removed.
 */
#include "fs/own_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "fs/listing.h"
#include "fs/saferoot.h"

namespace varnok {

Status RemoveOwnTree(const std::string& root, const std::string& folder) {
    if (auto c = check(root, folder); !c) return c;
    auto names = listDir(folder);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        const std::string entry = folder + "/" + name;
        struct stat st;
        // lstat describes a link itself; stat would follow it, and the recursion could then leave
        // the tree.
        if (lstat(entry.c_str(), &st) != 0) return sysErr("lstat", entry, errno);
        if (S_ISLNK(st.st_mode)) return errf(Kind::integrity, "Verknüpfung im Arbeitsordner: " + entry);
        if (S_ISDIR(st.st_mode)) {
            if (auto r = RemoveOwnTree(root, entry); !r) return r;
        } else if (unlink(entry.c_str()) != 0) {
            return sysErr("remove", entry, errno);
        }
    }
    if (rmdir(folder.c_str()) != 0) return sysErr("remove", folder, errno);
    return {};
}

}  // namespace varnok
