#include "fs/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fs/random.h"
#include "fs/paths.h"
#include "fs/saferoot.h"

namespace varnok {

namespace {

// The folder to flush after a rename into it.
std::string folderOf(const std::string& path) {
    auto abs = absPath(path);
    return parentDir(abs ? *abs : path);
}

// Writes everything, then fsync and close; the first error wins, the descriptor is always closed.
Status writeAll(int fd, const std::string& name, std::string_view bytes) {
    Status res;
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            res = sysErr("write", name, errno);
            break;
        }
        off += size_t(n);
    }
    if (res && fsync(fd) != 0) res = sysErr("sync", name, errno);
    if (close(fd) != 0 && res) res = sysErr("close", name, errno);
    return res;
}

}  // namespace

void syncDir(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

Status AtomicWrite(const std::string& root, const std::string& path, std::string_view bytes) {
    if (auto c = check(root, path); !c) return c;
    const std::string tmp = path + ".new-" + randomHex(16);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return sysErr("open", tmp, errno);
    if (auto w = writeAll(fd, tmp, bytes); !w) {
        unlink(tmp.c_str());
        return w;
    }
    if (auto c = check(root, path); !c) {
        unlink(tmp.c_str());
        return c;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return sysErr("rename", tmp + " " + path, e);
    }
    syncDir(folderOf(path));
    return {};
}

}  // namespace varnok
