// Where a response body goes: memory under a limit, or a new file in fixed-size chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sha256.h"
#include "feed/feed.h"
#include "fs/hash.h"

namespace varnok {

class BodySink {
public:
    virtual ~BodySink() = default;
    // The answer is 200; announced is its Content-Length, or -1 when it has none.
    virtual Status start(int64_t announced) = 0;
    // The bytes a request for part of the resource asks for ("first-last"); empty for all of it.
    virtual std::string range() const { return {}; }
    // The answer to a range request is 206, with its Content-Range value.
    virtual Status startPart(int64_t announced, std::string_view contentRange);
    virtual Status data(const char* p, size_t n) = 0;
    // The body ended normally.
    virtual Status end() = 0;
    // The body could not be read to its end (transport error or idle time-out).
    virtual UpdErr readFailed(const std::string& why) = 0;
};

// Reads a whole body of at most max bytes.
class MemorySink final : public BodySink {
public:
    MemorySink(int64_t max, std::string tooBig, std::string incomplete)
        : max_(max), tooBig_(std::move(tooBig)), incomplete_(std::move(incomplete)) {}
    Status start(int64_t announced) override;
    Status data(const char* p, size_t n) override;
    Status end() override { return {}; }
    UpdErr readFailed(const std::string& why) override;
    std::string take() { return std::move(buf_); }

private:
    int64_t max_;
    std::string tooBig_;
    std::string incomplete_;
    std::string buf_;
};

// Streams a body of exactly `size` bytes into the new file dest, chunk by chunk. With dir, dest
// is an entry name in that opened folder. Durable: the file is synced before end() succeeds.
// With digest, the bytes are hashed as they pass, and digest() tells what the file received.
class FileSink final : public BodySink {
public:
    FileSink(std::string name, int64_t size, std::string dest, const ProgressFn& progress,
             const DirHandle* dir = nullptr, bool durable = true, bool digest = false)
        : durable_(durable),
          digest_(digest),
          name_(std::move(name)),
          size_(size),
          entry_(std::move(dest)),
          dest_(dir ? dir->path() + "/" + entry_ : entry_),
          progress_(progress),
          dir_(dir) {}
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    Status start(int64_t announced) override;
    Status data(const char* p, size_t n) override;
    Status end() override;
    UpdErr readFailed(const std::string& why) override;
    // Size and SHA-256 of the body, once end() has succeeded on a sink made with digest.
    const FileDigest& digest() const { return got_; }

private:
    Status writeChunk(const char* p, size_t n);

    bool durable_;      // fsync at the end
    bool digest_;
    size_t bufBytes_ = 0;
    std::string name_;  // the unescaped path, for messages
    int64_t size_;
    std::string entry_;
    std::string dest_;  // the full path, for messages
    const ProgressFn& progress_;
    const DirHandle* dir_;
    int fd_ = -1;
    std::unique_ptr<char[]> buf_;
    size_t fill_ = 0;
    int64_t written_ = 0;
    std::unique_ptr<Sha256> hash_;  // from start() on, with digest
    FileDigest got_;
};

// Writes one range of a file, exactly `length` bytes from `offset`, into an open descriptor that
// the file's other ranges share (each writes only its own bytes). The answer must be for exactly
// these bytes of a file of fileSize bytes. progress receives the range's bytes so far.
class RangeSink final : public BodySink {
public:
    RangeSink(std::string name, int fd, int64_t fileSize, int64_t offset, int64_t length,
              std::function<void(int64_t)> progress)
        : name_(std::move(name)),
          fd_(fd),
          fileSize_(fileSize),
          offset_(offset),
          length_(length),
          progress_(std::move(progress)) {}

    Status start(int64_t announced) override;
    std::string range() const override;
    Status startPart(int64_t announced, std::string_view contentRange) override;
    Status data(const char* p, size_t n) override;
    Status end() override;
    UpdErr readFailed(const std::string& why) override;

private:
    std::string name_;
    int fd_;
    int64_t fileSize_;
    int64_t offset_;
    int64_t length_;
    std::function<void(int64_t)> progress_;
    int64_t written_ = 0;
};

}  // namespace varnok
