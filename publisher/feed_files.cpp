// Writing the feed: files appear whole or not at all, and the signed documents last.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "common/strings.h"
#include "fs/atomic_write.h"
#include "fs/chunks.h"
#include "fs/file_lock.h"
#include "fs/fileinfo.h"
#include "fs/hash.h"
#include "fs/paths.h"
#include "fs/read_bounded.h"
#include "fs/unique_fd.h"
#include "fs/write_full.h"
#include "publish.h"

namespace varnok::publish {

namespace {

// Fills in everything except sha256, which stays empty because no content is read here. These are
// the fields FileFacts::sameFile compares.
FileFacts factsOf(const struct stat& st) {
    FileFacts f;
    f.size = st.st_size;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    // The seconds are widened to 64 bits before the multiplication, and the whole time becomes one
    // integer: 2 s and 5 ns give 2000000005.
    f.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return f;
}

// Digest of an opened file (copied to out on the way when out >= 0, cut into chunks when chunks
// is given), checked against the size the file had when it was opened.
Result<FileFacts> digestOf(const UniqueFd& in, const struct stat& st, const std::string& src, int out,
                           const std::string& dst, std::vector<Chunk>* chunks = nullptr) {
    std::optional<Chunker> chunker;
    if (chunks != nullptr) chunker.emplace(ChunkParams{});
    BlockSink also;
    // With neither a copy nor chunks wanted, the sink stays empty and hashFd only hashes.
    if (out >= 0 || chunker) {
        also = [&](std::string_view block) -> Status {
            if (chunker) chunker->add(reinterpret_cast<const uint8_t*>(block.data()), block.size(), *chunks);
            if (out >= 0) return writeFull(out, block, dst);
            return {};
        };
    }
    // Digest, copy and chunk cuts all come from this one read, so they describe the same bytes
    // even if the file is being written to meanwhile.
    auto d = hashFd(in.get(), src, also);
    if (!d) return std::unexpected(d.error());
    if (chunker) chunker->finish(*chunks);
    FileFacts facts = factsOf(st);
    // A file that grew or shrank after the open is caught here: 100 bytes at the open and 120 read
    // is an error.
    if (d->size != facts.size) return plainErr(src + ": changed while it was read");
    facts.sha256 = std::move(d->sha256);
    return facts;
}

}  // namespace

bool pathExists(const std::string& path) { return lookAt(path).has_value(); }

Result<std::string> readSmallFile(const std::string& path, size_t limit) {
    // A path where lookAt finds nothing is not an error yet; it is left to readBounded.
    if (const auto st = lookAt(path); st && !S_ISREG(st->st_mode)) return plainErr(path + ": not a regular file");
    auto data = readBounded(path, limit, true);
    if (!data) return std::unexpected(data.error());
    // Exactly limit bytes are accepted. Anything longer is an error, so a caller never gets
    // cut-off text.
    if (data->size() > limit) return plainErr(path + ": larger than " + std::to_string(limit) + " bytes");
    return data;
}

Result<FileFacts> statFile(const std::string& path) {
    struct stat st;
    // stat follows a link, so the facts are those of its target.
    if (::stat(path.c_str(), &st) != 0) return sysErr("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return plainErr(path + ": not a regular file");
    return factsOf(st);
}

Result<FileFacts> hashedFacts(const std::string& path, std::vector<Chunk>* chunks) {
    struct stat st;
    auto fd = openRegular(path, &st);
    if (!fd) return std::unexpected(fd.error());
    // The -1 makes digestOf read without writing a copy; with chunks null it does nothing but
    // hash.
    return digestOf(*fd, st, path, -1, "", chunks);
}

Status writeNewFile(const std::string& path, std::string_view bytes) {
    // O_EXCL fails on any existing name, so the unlink below can only hit a file that this call
    // created.
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.get() < 0) return sysErr("open", path, errno);
    Status st = writeFull(out.get(), bytes, path);
    // A file system may report a failed write only at close, so its result counts. release() gives
    // up ownership first, or UniqueFd would close the same number a second time.
    if (st && ::close(out.release()) != 0) st = sysErr("close", path, errno);
    if (!st) ::unlink(path.c_str());
    return st;
}

Result<FileFacts> copyHashed(const std::string& src, const std::string& dst) {
    struct stat st;
    // The source is opened before dst is created, so an unreadable source leaves no new file
    // behind.
    auto in = openRegular(src, &st);
    if (!in) return std::unexpected(in.error());
    UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.get() < 0) return sysErr("open", dst, errno);
    auto facts = digestOf(*in, st, src, out.get(), dst);
    // A close error replaces the facts, so no digest is returned for a copy that may be
    // incomplete.
    if (facts && ::close(out.release()) != 0) facts = sysErr("close", dst, errno);
    if (!facts) {
        ::unlink(dst.c_str());
        return std::unexpected(facts.error());
    }
    return facts;
}

// Returns true for a link and false for a copy. Either way dst is tied to expected: a link by file
// identity without another read, a copy by size and digest.
Result<bool> linkOrCopy(const std::string& src, const std::string& dst, const FileFacts& expected) {
    if (::link(src.c_str(), dst.c_str()) == 0) {
        // The link must name the very file that was hashed.
        auto now = statFile(dst);
        // Adding a link changes neither size nor modification time, so an untouched source still
        // matches the facts taken before.
        if (now && now->sameFile(expected)) return true;
        ::unlink(dst.c_str());
        return plainErr(src + ": changed while publishing");
    }
    const int e = errno;
    // These errors mean that no link can be made here, though a copy still may, for example across
    // file systems (EXDEV). EEXIST is not among them, so a dst that already exists is reported and
    // left alone.
    if (e != EXDEV && e != EPERM && e != EMLINK && e != ENOTSUP && e != EACCES) return sysErr("link", dst, e);
    auto copied = copyHashed(src, dst);
    if (!copied) return std::unexpected(copied.error());
    // copyHashed reads the source anew, so its bytes must prove equal to those hashed earlier;
    // otherwise the feed would hold a file that contradicts its digest.
    if (copied->sha256 != expected.sha256 || copied->size != expected.size) {
        ::unlink(dst.c_str());
        return plainErr(src + ": changed while publishing");
    }
    return false;
}

Status renameDurable(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return sysErr("rename", from, errno);
    // The new name is an entry in its parent folder and may be lost in a crash until that folder
    // is flushed.
    return flushDir(parentDir(to));
}

Status placeNew(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE checks and moves in one step, leaving no gap in which another process could
    // create the target.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        int e = errno;
        if (e == EINVAL || e == ENOSYS) {
            // A file system without that rename: a hard link refuses an existing name as well.
            e = ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
            // The old name goes only after the new one exists, so the file has a name at every
            // moment.
            if (e == 0) ::unlink(from.c_str());
        }
        if (e == EEXIST) return plainErr(to + ": already exists; a published file is never replaced");
        if (e != 0) return sysErr("rename", from, e);
    }
    return flushDir(parentDir(to));
}

Status syncTree(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return sysErr("open", path, errno);
    // syncfs flushes the whole file system that holds path, so one call covers the tree however
    // many files it has.
    if (::syncfs(fd.get()) != 0) return sysErr("sync", path, errno);
    return {};
}

void removeCreated(const std::string& path) {
    std::error_code ec;
    // The error_code overload reports failures in ec instead of throwing, so a caller's own error
    // is the one that gets reported.
    std::filesystem::remove_all(path, ec);
}

Result<UniqueFd> lockFeed(const std::string& feed) {
    if (auto st = makeDirs(feed); !st) return std::unexpected(st.error());
    const std::string path = feed + "/.publish.lock";
    auto lock = tryLockFile(path, O_RDWR | O_CREAT);
    if (!lock) return std::unexpected(lock.error());
    // An outer error means the lock could not be tried; an empty value inside means someone else
    // holds it.
    if (!*lock) {
        return plainErr(feed + " is being published by another run (it holds " + path +
                        "); nothing was changed, try again once it has finished");
    }
    // The lock leaves with the descriptor, so the caller must keep the returned UniqueFd alive
    // until its switch is done.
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
    // An equal serial is refused too: with 7 published, 6 and 7 fail and 8 passes.
    if (*prev >= serial) {
        return plainErr("--serial " + std::to_string(serial) + " must be greater than the published serial " +
                        std::to_string(*prev));
    }
    return {};
}

Status recheckSerialAbove(const std::string& bundlePath, int64_t serial, size_t limit,
                          const std::function<Result<int64_t>(const std::string&)>& readSerial) {
    // Reads the bundle afresh. If 9 passed the first check and 10 has appeared since, the publish
    // stops here.
    auto st = checkSerialAbove(bundlePath, serial, limit, readSerial);
    if (!st) return plainErr(baseName(bundlePath) + " changed during this publish: " + st.error().msg);
    return st;
}

}  // namespace varnok::publish
