#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "fs/dir_handle.h"
#include "fs/makedirs.h"
#include "fs/random.h"

namespace varnok::launcher {

UniqueFd freshLogFile(const std::string& logsDir, const std::string& name) {
    // A link in the folder's own path is the player's choice and is followed; inside the folder
    // nothing is.
    char real[PATH_MAX];
    if (::realpath(logsDir.c_str(), real) == nullptr) return UniqueFd();
    auto dir = DirHandle::open(real);
    if (!dir) return UniqueFd();
    const auto suffix = randomHex(8);
    if (!suffix) return UniqueFd();
    const std::string temp = "." + name + ".new-" + *suffix;
    auto fd = dir->createFile(temp, 0644);
    if (!fd) return UniqueFd();
    if (!dir->renameTo(temp, *dir, name)) {
        (void)dir->removeAll(temp);
        return UniqueFd();
    }
    return std::move(*fd);
}

UniqueFd appendLogFile(const std::string& logsDir, const std::string& name) {
    const std::string path = logsDir + "/" + name;
    // Not blocking: a FIFO at the log's place must not hold the launcher until someone reads it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (fd) {
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            (void)::fcntl(fd.get(), F_SETFL, O_APPEND);
            return fd;
        }
    } else if (errno != ELOOP && errno != ENXIO) {
        return fd;
    }
    // A link, a FIFO or a device in the log's place: a fresh file takes it.
    fd = freshLogFile(logsDir, name);
    if (fd) (void)::fcntl(fd.get(), F_SETFL, O_APPEND);
    return fd;
}

Log::Log(std::string logsDir) : dir_(std::move(logsDir)), path_(dir_ + "/launcher.log") {}

std::string Log::stamp(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

void Log::operator()(std::string_view message) const {
    (void)makeDirs(dir_);
    std::string entry = stamp(std::time(nullptr));
    entry += ' ';
    entry += message;
    entry += '\n';
    // One write in append mode per entry: threads and the helper process never overwrite each
    // other, and the first writer creates the file.
    const UniqueFd file = appendLogFile(dir_, "launcher.log");
    if (!file) return;
    const int fd = file.get();
    const char* p = entry.data();
    size_t left = entry.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= size_t(n);
    }
}

}  // namespace varnok::launcher
