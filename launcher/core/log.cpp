#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fs/makedirs.h"

namespace varnok::launcher {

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
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char* p = entry.data();
    size_t left = entry.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= size_t(n);
    }
    ::close(fd);
}

}  // namespace varnok::launcher
