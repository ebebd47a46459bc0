// Writing the feed: files appear whole or not at all, and the signed documents last.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "common/sha256.h"
#include "common/strings.h"
#include "fs/file_lock.h"
#include "fs/fileinfo.h"
#include "fs/hash.h"
#include "fs/paths.h"
#include "fs/random.h"
#include "fs/read_bounded.h"
#include "fs/unique_fd.h"
#include "publish.h"

namespace varnok::publish {

namespace {

constexpr size_t blockSize = 1 << 20;

Status writeFull(int fd, const char* data, size_t len, const std::string& path) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysErr("write", path, errno);
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return {};
}

Status syncDir(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return sysErr("open", dir, errno);
    if (::fsync(fd.get()) != 0) return sysErr("sync", dir, errno);
    return {};
}

FileFacts factsOf(const struct stat& st) {
    FileFacts f;
    f.size = st.st_size;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return f;
}

// Streams fd into the digest (and into out when out >= 0).
Status pump(int in, int out, const std::string& src, const std::string& dst, FileFacts* facts) {
    static thread_local std::unique_ptr<char[]> buf(new char[blockSize]);
    Sha256 h;
    int64_t total = 0;
    while (true) {
        const ssize_t n = ::read(in, buf.get(), blockSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysErr("read", src, errno);
        }
        if (n == 0) break;
        h.update(buf.get(), static_cast<size_t>(n));
        total += n;
        if (out >= 0) {
            if (auto st = writeFull(out, buf.get(), static_cast<size_t>(n), dst); !st) return st;
        }
    }
    if (total != facts->size) return plainErr(src + ": changed while it was read");
    facts->sha256 = h.finishHex();
    return {};
}

Result<std::pair<int, FileFacts>> openRegular(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return sysErr("open", path, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return sysErr("stat", path, e);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return plainErr(path + ": not a regular file");
    }
    return std::make_pair(fd, factsOf(st));
}

}  // namespace

bool pathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> readSmallFile(const std::string& path, size_t limit) {
    if (const auto st = lookAt(path); st && !S_ISREG(st->st_mode)) return plainErr(path + ": not a regular file");
    auto data = readBounded(path, limit, true);
    if (!data) return std::unexpected(data.error());
    if (data->size() > limit) return plainErr(path + ": larger than " + std::to_string(limit) + " bytes");
    return data;
}

Result<FileFacts> statFile(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return sysErr("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return plainErr(path + ": not a regular file");
    return factsOf(st);
}

Result<FileFacts> hashFile(const std::string& path) {
    auto opened = openRegular(path);
    if (!opened) return std::unexpected(opened.error());
    const UniqueFd fd(opened->first);
    FileFacts facts = opened->second;
    auto d = hashFd(fd.get(), path);
    if (!d) return std::unexpected(d.error());
    if (d->size != facts.size) return plainErr(path + ": changed while it was read");
    facts.sha256 = std::move(d->sha256);
    return facts;
}

Result<FileFacts> copyHashed(const std::string& src, const std::string& dst) {
    auto opened = openRegular(src);
    if (!opened) return std::unexpected(opened.error());
    UniqueFd in(opened->first);
    FileFacts facts = opened->second;
    UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.get() < 0) return sysErr("open", dst, errno);
    auto st = pump(in.get(), out.get(), src, dst, &facts);
    if (st && ::close(out.release()) != 0) st = sysErr("close", dst, errno);
    if (!st) {
        ::unlink(dst.c_str());
        return std::unexpected(st.error());
    }
    return facts;
}

Result<bool> linkOrCopy(const std::string& src, const std::string& dst, const FileFacts& expected) {
    if (::link(src.c_str(), dst.c_str()) == 0) {
        // The link must name the very file that was hashed.
        auto now = statFile(dst);
        if (now && now->sameFile(expected)) return true;
        ::unlink(dst.c_str());
        return plainErr(src + ": changed while publishing");
    }
    const int e = errno;
    if (e != EXDEV && e != EPERM && e != EMLINK && e != ENOTSUP && e != EACCES) return sysErr("link", dst, e);
    auto copied = copyHashed(src, dst);
    if (!copied) return std::unexpected(copied.error());
    if (copied->sha256 != expected.sha256 || copied->size != expected.size) {
        ::unlink(dst.c_str());
        return plainErr(src + ": changed while publishing");
    }
    return false;
}

Status writeAtomic(const std::string& path, std::string_view bytes) {
    const std::string dir = parentDir(path);
    auto suffix = randomHex(8);
    if (!suffix) return std::unexpected(suffix.error());
    const std::string tmp = dir + "/." + path.substr(path.rfind('/') + 1) + ".tmp-" + *suffix;
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) return sysErr("open", tmp, errno);
    Status st = writeFull(fd.get(), bytes.data(), bytes.size(), tmp);
    if (st && ::fsync(fd.get()) != 0) st = sysErr("sync", tmp, errno);
    if (st && ::close(fd.release()) != 0) st = sysErr("close", tmp, errno);
    if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = sysErr("rename", tmp, errno);
    if (!st) {
        ::unlink(tmp.c_str());
        return st;
    }
    return syncDir(dir);
}

Status renameDurable(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return sysErr("rename", from, errno);
    return syncDir(parentDir(to));
}

Status placeNew(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        int e = errno;
        if (e == EINVAL || e == ENOSYS) {
            // A file system without that rename: a hard link refuses an existing name as well.
            e = ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
            if (e == 0) ::unlink(from.c_str());
        }
        if (e == EEXIST) return plainErr(to + ": already exists; a published file is never replaced");
        if (e != 0) return sysErr("rename", from, e);
    }
    return syncDir(parentDir(to));
}

Status syncTree(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return sysErr("open", path, errno);
    if (::syncfs(fd.get()) != 0) return sysErr("sync", path, errno);
    return {};
}

void removeCreated(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

Result<UniqueFd> lockFeed(const std::string& feed) {
    if (auto st = makeDirs(feed); !st) return std::unexpected(st.error());
    const std::string path = feed + "/.publish.lock";
    auto lock = tryLockFile(path, O_RDWR | O_CREAT);
    if (!lock) return std::unexpected(lock.error());
    if (!*lock) {
        return plainErr(feed + " is being published by another run (it holds " + path +
                        "); nothing was changed, try again once it has finished");
    }
    return std::move(**lock);
}

Status checkSerialAbove(const std::string& bundlePath, int64_t serial, size_t limit,
                        const std::function<Result<int64_t>(const std::string&)>& readSerial) {
    if (!pathExists(bundlePath)) return {};
    auto old = readSmallFile(bundlePath, limit);
    if (!old) return std::unexpected(old.error());
    auto prev = readSerial(*old);
    if (!prev) {
        note("note: " + bundlePath + " does not verify with this key (" + prev.error().msg +
             "); its serial is not compared");
        return {};
    }
    if (*prev >= serial) {
        return plainErr("--serial " + std::to_string(serial) + " must be greater than the published serial " +
                        std::to_string(*prev));
    }
    return {};
}

Status recheckSerialAbove(const std::string& bundlePath, int64_t serial, size_t limit,
                          const std::function<Result<int64_t>(const std::string&)>& readSerial) {
    auto st = checkSerialAbove(bundlePath, serial, limit, readSerial);
    if (!st) return plainErr(baseName(bundlePath) + " changed during this publish: " + st.error().msg);
    return st;
}

}  // namespace varnok::publish
