#include "fs/own_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "fs/saferoot.h"

namespace varnok {

namespace {

Result<std::vector<std::string>> listNames(const std::string& folder) {
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return sysErr("open", folder, errno);
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        dirent* e = readdir(d);
        if (e == nullptr) {
            int err = errno;
            closedir(d);
            if (err != 0) return sysErr("readdirent", folder, err);
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

Status RemoveOwnTree(const std::string& root, const std::string& folder) {
    if (auto c = check(root, folder); !c) return c;
    auto names = listNames(folder);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        const std::string entry = folder + "/" + name;
        struct stat st;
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
