// The update feed: signed documents and files fetched from one HTTPS base URL.
// The feed never decides trust; callers check signatures, sizes and digests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "fs/dir_handle.h"
#include "fs/hash.h"
#include "trust/feed_layout.h"

namespace varnok {

struct ReleaseFile;

// Receives the number of bytes received so far, after each chunk written to disk.
using ProgressFn = std::function<void(int64_t)>;

inline constexpr int64_t maxManifestBytes = 2097152;
inline constexpr size_t downloadChunkBytes = 131072;  // 128 KiB
// Bytes requested but not yet received that DownloadAll aims for: more than a fast, long link
// holds (200 Mbit/s at 80 ms round trip hold 2 MB), so the link never waits for a request.
inline constexpr int64_t downloadWindowBytes = 8 << 20;
// What one request counts towards that window at most: a large file keeps the link busy by itself,
// and counted whole it would hold back the requests after it until everything before had drained.
inline constexpr int64_t downloadRequestShare = downloadWindowBytes / 2;
inline constexpr int downloadMaxStreams = 96;  // below nginx's default of 128 streams

// Where the update engine and the package channel get their bytes from; tests may stand in.
class Feed {
public:
    virtual ~Feed() = default;

    // The signed release manifest (manifest.bundle), at most maxManifestBytes.
    virtual Result<std::string> Manifest() = 0;

    // A small document of at most max bytes; nullopt (and no error) when the server has none (404).
    virtual Result<std::optional<std::string>> Bytes(std::string_view relative, int64_t max) = 0;

    // One client file of release `serial` into the new file dest (which must not exist).
    // The caller confines dest and removes it when the transfer fails.
    virtual Status Download(int64_t serial, const ReleaseFile& file, const std::string& dest,
                            const ProgressFn& progress) = 0;

    // Any file of the feed, by its path below the base URL, into the new file name (one path
    // component) in the opened folder dir.
    virtual Status DownloadPath(std::string_view path, int64_t size, const DirHandle& dir, const std::string& name,
                                const ProgressFn& progress) = 0;

    // Many client files of release `serial`, each into its new file jobs[k].dest, possibly
    // several at once and finishing in any order. progress(k, got) reports file k's bytes so
    // far; finished(k, got) runs once file k is whole and closed, with the size and SHA-256 of
    // what was written into it, and may refuse it. A failure (a transfer's or finished's) of
    // file k cancels the files after k; those before it run to their end, and the failure of
    // the first failing file in jobs order is returned, however the transfers interleaved.
    // Unlike Download, the files are not made durable: the caller syncs them when it needs them
    // on disk. The caller confines every dest and removes them when this fails.
    //
    // A job with ranges is a patch: only those bytes of the file are fetched (range requests),
    // each written at its offset into dest, which the caller has made and filled with the rest.
    // progress counts its fetched bytes; finished gets a digest of size -1, for the caller checks
    // the assembled file itself. A patch that fails in any way (no range support, an answer for
    // other bytes, a broken stream) does not fail the batch when patchFailed is given: it is
    // told once, with the reason, and the file is the caller's to fetch whole.
    struct ByteRange {
        int64_t offset = 0;
        int64_t length = 0;
    };
    struct FileJob {
        const ReleaseFile* file;
        std::string dest;
        std::vector<ByteRange> ranges;
    };
    using FinishedFn = std::function<Status(size_t, const FileDigest&)>;
    using PatchFailedFn = std::function<void(size_t, const UpdErr&)>;
    virtual Status DownloadAll(int64_t serial, const std::vector<FileJob>& jobs,
                               const std::function<void(size_t, int64_t)>& progress, const FinishedFn& finished,
                               const PatchFailedFn& patchFailed = {});

    // A feed of the same base URL on connections of its own, for a batch that runs on another
    // thread beside this feed's; nothing when there is no such thing.
    virtual std::unique_ptr<Feed> Another() const { return nullptr; }

    // Small documents of at most max bytes each, fetched side by side. An entry is the document,
    // or the error that kept it (a missing one is an error here too).
    virtual std::vector<Result<std::string>> Documents(const std::vector<std::string>& relatives, int64_t max);
};

// The transport's time limits. The program always uses the defaults; tests shorten them.
struct FeedTimeouts {
    std::chrono::milliseconds connect{15000};  // TCP connect and TLS handshake
    std::chrono::milliseconds headers{15000};  // from sending the request to the response headers
    std::chrono::milliseconds idle{30000};     // longest pause between two reads of a body
    std::chrono::seconds keepAlive{30};        // TCP keep-alive interval
};

inline constexpr std::string_view defaultUserAgent = "VarnokQX3-Patcher/1";

// The feed over HTTP(S) with libcurl. One connection cache per feed: requests of one process
// reuse their connections. DownloadAll keeps many requests in flight, multiplexed on one HTTP/2
// connection (a few HTTP/1.1 connections when the server has no HTTP/2), as many as keep about
// downloadWindowBytes outstanding. Not for use from several threads at once.
class HttpFeed final : public Feed {
public:
    HttpFeed(HttpFeed&&) noexcept;
    HttpFeed& operator=(HttpFeed&&) noexcept;
    ~HttpFeed() override;

    Result<std::string> Manifest() override;
    Result<std::optional<std::string>> Bytes(std::string_view relative, int64_t max) override;
    Status Download(int64_t serial, const ReleaseFile& file, const std::string& dest,
                    const ProgressFn& progress) override;
    Status DownloadPath(std::string_view path, int64_t size, const DirHandle& dir, const std::string& name,
                        const ProgressFn& progress) override;
    Status DownloadAll(int64_t serial, const std::vector<FileJob>& jobs,
                       const std::function<void(size_t, int64_t)>& progress, const FinishedFn& finished,
                       const PatchFailedFn& patchFailed = {}) override;
    std::vector<Result<std::string>> Documents(const std::vector<std::string>& relatives, int64_t max) override;
    std::unique_ptr<Feed> Another() const override;

    // The User-Agent of every later request ("VarnokQX3-Patcher/1" unless changed).
    void setUserAgent(std::string ua);
    const std::string& userAgent() const;
    // The base URL as given.
    const std::string& root() const;

private:
    struct Impl;
    explicit HttpFeed(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    Status transferFile(std::string_view relative, std::string_view name, int64_t size, const std::string& dest,
                        const ProgressFn& progress, const DirHandle* dir = nullptr);
    friend Result<HttpFeed> NewHttpFeed(std::string_view base, FeedTimeouts timeouts);
};

// Parses the base URL (scheme https or http, path ending in "/"); else "Feed-Protokoll".
// TLS trusts the system store, or the CA bundle named by SSL_CERT_FILE when that is set now.
Result<HttpFeed> NewHttpFeed(std::string_view base, FeedTimeouts timeouts = {});

}  // namespace varnok
