/*
 * Takes the bytes of one HTTP answer and puts them into memory under a limit, into a new file, or
 * into one range of an open descriptor. A sink expects start() for a whole body or startPart() for
 * a partial one, then data() for each piece, then end(). The size checks in data() run before the
 * piece is stored, so an oversized body stops early. FileSink and RangeSink can tell a short body
 * only in end(), by comparing written_ with the expected length.
 */
#include "transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace varnok {

// Sinks that ask for no range keep this default, so a 206 fails instead of a fragment passing for
// the whole body.
Status BodySink::startPart(int64_t, std::string_view) {
    return errf(Kind::network, "Update-Server meldet einen unerwarteten Status (206)");
}

Status MemorySink::start(int64_t announced) {
    // The announced length is only a hint: capped at max_ it cannot claim more memory, and -1
    // reserves nothing.
    if (announced > 0) buf_.reserve(static_cast<size_t>(std::min(announced, max_)));
    return {};
}

Status MemorySink::data(const char* p, size_t n) {
    if (static_cast<int64_t>(buf_.size() + n) > max_) return errf(Kind::integrity, tooBig_);
    buf_.append(p, n);
    return {};
}

UpdErr MemorySink::readFailed(const std::string& why) { return UpdErr{Kind::network, incomplete_ + ": " + why}; }

// Closes the descriptor but leaves a partial file in place; removing it is up to the caller.
FileSink::~FileSink() {
    if (fd_ >= 0) close(fd_);
}

Status FileSink::start(int64_t announced) {
    // An answer without a length (-1) passes here; the counts in data() and end() then decide.
    if (announced >= 0 && announced != size_) return errf(Kind::integrity, "Downloadgröße stimmt nicht: " + name_);
    // Always a new file from byte 0; an existing dest is left alone.
    if (dir_ != nullptr) {
        auto fd = dir_->createFile(entry_, 0644);
        if (!fd) return std::unexpected(fd.error());
        // From here on the sink owns the descriptor, and its destructor closes it.
        fd_ = fd->release();
    } else {
        fd_ = open(dest_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ < 0) return sysErr("open", dest_, errno);
    }
    // A small file needs no full chunk of memory: with many transfers in flight it adds up.
    bufBytes_ = static_cast<size_t>(std::clamp<int64_t>(size_, 1, static_cast<int64_t>(downloadChunkBytes)));
    buf_ = std::make_unique<char[]>(bufBytes_);
    if (digest_) hash_ = std::make_unique<Sha256>();
    return {};
}

// Regroups pieces of any length into writes of bufBytes_. With 131072 and pieces of 100000 and
// 200000 bytes, the second tops up the buffer with 31072, sends 131072 straight from p, and leaves
// 37856 buffered.
Status FileSink::data(const char* p, size_t n) {
    // The chunk these bytes belong to would take the total past the signed size: fail before it is written.
    if (written_ + static_cast<int64_t>(fill_ + n) > size_) {
        return errf(Kind::integrity, "Download überschreitet die signierte Größe: " + name_);
    }
    if (hash_) hash_->update(p, n);
    while (n > 0) {
        // The shortcut past the buffer needs it empty, or these bytes would reach the file before
        // older ones.
        if (fill_ == 0 && n >= bufBytes_) {
            if (Status s = writeChunk(p, bufBytes_); !s) return s;
            p += bufBytes_;
            n -= bufBytes_;
            continue;
        }
        const size_t take = std::min(n, bufBytes_ - fill_);
        std::memcpy(buf_.get() + fill_, p, take);
        fill_ += take;
        p += take;
        n -= take;
        if (fill_ == bufBytes_) {
            fill_ = 0;
            if (Status s = writeChunk(buf_.get(), bufBytes_); !s) return s;
        }
    }
    return {};
}

// write() may take fewer bytes than asked, hence the loop. written_ and progress move only once
// the whole chunk is out.
Status FileSink::writeChunk(const char* p, size_t n) {
    const size_t len = n;
    while (n > 0) {
        const ssize_t w = write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return sysErr("write", dest_, errno);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    written_ += static_cast<int64_t>(len);
    if (progress_) progress_(written_);
    return {};
}

// The buffered rest goes first: fsync covers only what was written, and written_ does not count
// bytes still in buf_.
Status FileSink::end() {
    if (fill_ > 0) {
        const size_t n = fill_;
        fill_ = 0;
        if (Status s = writeChunk(buf_.get(), n); !s) return s;
    }
    if (durable_ && fsync(fd_) != 0) return sysErr("sync", dest_, errno);
#ifdef __linux__
    // Not waited for: the caller's batch sync later finds most of it already written.
    if (!durable_) (void)sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    if (written_ != size_) return errf(Kind::network, "Download ist unvollständig: " + name_);
    if (hash_) {
        got_ = FileDigest{written_, hash_->finishHex()};
        hash_.reset();
    }
    return {};
}

UpdErr FileSink::readFailed(const std::string& why) {
    return UpdErr{Kind::network, "Download abgebrochen: " + name_ + ": " + why};
}

namespace {

// "bytes first-last/complete" with decimal numbers, nothing else (a "*" length is not enough:
// the answer must say which file size it speaks of).
bool parseContentRange(std::string_view v, int64_t* first, int64_t* last, int64_t* complete) {
    // Reads digits up to stop and removes both from t; with '\0' the number must end the text. At
    // most 18 digits are taken, so n cannot overflow, and a longer number fails at the stop test.
    const auto number = [&](std::string_view& t, char stop, int64_t* out) {
        size_t i = 0;
        int64_t n = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i < 18) n = n * 10 + (t[i++] - '0');
        if (i == 0 || (stop != '\0' ? (i >= t.size() || t[i] != stop) : i != t.size())) return false;
        *out = n;
        t.remove_prefix(stop != '\0' ? i + 1 : i);
        return true;
    };
    if (!v.starts_with("bytes ")) return false;
    v.remove_prefix(6);
    // "bytes 100-199/5000" yields 100, 199 and 5000.
    return number(v, '-', first) && number(v, '/', last) && number(v, '\0', complete);
}

}  // namespace

Status RangeSink::start(int64_t) {
    // A whole file where a part was asked for: the server does not serve ranges.
    return errf(Kind::network, "Update-Server liefert keine Teilbereiche: " + name_);
}

// Both ends are inclusive: offset 100 with length 50 gives "100-149".
std::string RangeSink::range() const {
    return std::to_string(offset_) + "-" + std::to_string(offset_ + length_ - 1);
}

Status RangeSink::startPart(int64_t announced, std::string_view contentRange) {
    int64_t first = 0, last = 0, complete = 0;
    if (!parseContentRange(contentRange, &first, &last, &complete) || first != offset_ ||
        last != offset_ + length_ - 1 || complete != fileSize_ || (announced >= 0 && announced != length_)) {
        return errf(Kind::integrity, "Teilbereich stimmt nicht: " + name_);
    }
    return {};
}

Status RangeSink::data(const char* p, size_t n) {
    // Tested before writing, because bytes past this range belong to other ranges of the same
    // file.
    if (written_ + static_cast<int64_t>(n) > length_) {
        return errf(Kind::integrity, "Teilbereich überschreitet die angefragte Länge: " + name_);
    }
    while (n > 0) {
        // pwrite leaves the shared file position alone, so ranges on one descriptor may
        // interleave.
        const ssize_t w = pwrite(fd_, p, n, offset_ + written_);
        if (w < 0) {
            if (errno == EINTR) continue;
            return sysErr("write", name_, errno);
        }
        p += w;
        n -= static_cast<size_t>(w);
        written_ += w;
    }
    if (progress_) progress_(written_);
    return {};
}

Status RangeSink::end() {
    if (written_ != length_) return errf(Kind::network, "Download ist unvollständig: " + name_);
    return {};
}

UpdErr RangeSink::readFailed(const std::string& why) {
    return UpdErr{Kind::network, "Download abgebrochen: " + name_ + ": " + why};
}

}  // namespace varnok
