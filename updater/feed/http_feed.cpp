// HttpFeed on libcurl's multi interface: one multi handle per feed holds the connection cache every
// request reuses, a single one as much as a batch of many in flight. The header and idle time-outs
// are each request's own, checked by the progress callback and by the loop between two polls.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <vector>

#include "feed/feed.h"
#include "transfer.h"
#include "common/strings.h"
#include "trust/policy.h"
#include "trust/release.h"

namespace varnok {

namespace {

using Clock = std::chrono::steady_clock;

std::once_flag curlInitOnce;

std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

// The path part of a URL text, as written (an empty string when there is none).
std::string_view rawPath(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme + 3);
    const size_t start = rest.find_first_of("/?#");
    if (start == std::string_view::npos || rest[start] != '/') return {};
    rest = rest.substr(start);
    return rest.substr(0, rest.find_first_of("?#"));
}

// State of one request in flight, seen by the libcurl callbacks.
struct Exchange {
    BodySink* sink = nullptr;
    CURL* curl = nullptr;
    FeedTimeouts limits;
    bool sent = false;
    bool inBody = false;
    Clock::time_point sentAt;
    Clock::time_point lastRead;
    int64_t received = 0;
    long badStatus = 0;         // a final status other than 200
    std::string range;          // the Range asked for, empty for the whole resource
    std::string contentRange;   // the answer's Content-Range
    std::optional<UpdErr> stop;  // why our callbacks ended the transfer
    bool headerTimeout = false;
    bool idleTimeout = false;
};

// One easy handle with what belongs to it; kept for the next request when done.
struct Slot {
    CURL* curl = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    Exchange x;
    size_t index = 0;
    int64_t weight = 0;

    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
        if (curl) curl_easy_cleanup(curl);
    }
};

// One request of a batch: a reference below the base URL, where its body goes, how many bytes
// it should bring (for the window), and the answer's status when the answer failed it.
struct Request {
    std::string relative;
    BodySink* sink = nullptr;
    int64_t weight = 0;
    long status = 0;
    bool soft = false;  // its failure goes to the batch's softFailed and fails nothing else
};

}  // namespace

struct HttpFeed::Impl {
    CURLM* multi = nullptr;
    CURLU* base = nullptr;
    curl_slist* headers = nullptr;
    std::string rootText;
    std::string ua{defaultUserAgent};
    FeedTimeouts limits;
    std::vector<std::unique_ptr<Slot>> spare;

    ~Impl() {
        spare.clear();  // easy handles before the multi handle that holds their connections
        if (multi) curl_multi_cleanup(multi);
        if (base) curl_url_cleanup(base);
        if (headers) curl_slist_free_all(headers);
    }

    Result<std::string> resolve(std::string_view relative) const;
    Result<std::unique_ptr<Slot>> takeSlot();
    Status finish(Slot& slot, CURLcode rc, long* status);
    Status runAll(std::vector<Request>& reqs, const std::function<Status(size_t)>& finished,
                  const std::function<void(size_t, const UpdErr&)>& softFailed = {});
    Status run(std::string_view relative, BodySink& sink, long* status);
};

namespace {

int onPrereq(void* p, char*, char*, int, int) {
    auto* x = static_cast<Exchange*>(p);
    x->sent = true;
    x->sentAt = Clock::now();
    return CURL_PREREQFUNC_OK;
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    const size_t len = size * n;
    const bool blank = (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n');
    if (!blank) {
        // Of the header lines only a range answer's Content-Range matters.
        constexpr std::string_view name = "content-range:";
        std::string_view line(data, len);
        if (!x->range.empty() && !x->inBody && line.size() > name.size() &&
            asciiLower(line.substr(0, name.size())) == name) {
            line.remove_prefix(name.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
            x->contentRange = line;
        }
        return len;
    }
    if (x->inBody) return len;  // the end of trailers after a chunked body
    long code = 0;
    curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {  // an interim answer; the real one follows
        x->contentRange.clear();
        return len;
    }
    const bool part = code == 206 && !x->range.empty();
    if (code != 200 && !part) {
        x->badStatus = code;
        return 0;  // close the body unread and cancel the request
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(x->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    x->inBody = true;
    x->lastRead = Clock::now();
    if (Status s = part ? x->sink->startPart(announced, x->contentRange) : x->sink->start(announced); !s) {
        x->stop = s.error();
        return 0;
    }
    return len;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    const size_t len = size * n;
    x->lastRead = Clock::now();
    if (!x->inBody) return len;  // the body of an interim answer
    x->received += static_cast<int64_t>(len);
    if (Status s = x->sink->data(data, len); !s) {
        x->stop = s.error();
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

// Whether the request has waited too long for its headers or for its next bytes; marks which.
bool overdue(Exchange& x, Clock::time_point now) {
    if (!x.inBody) {
        if (x.sent && now - x.sentAt > x.limits.headers) x.headerTimeout = true;
        return x.headerTimeout;
    }
    if (now - x.lastRead > x.limits.idle) x.idleTimeout = true;
    return x.idleTimeout;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return overdue(*static_cast<Exchange*>(p), Clock::now()) ? 1 : 0;
}

}  // namespace

Result<std::string> HttpFeed::Impl::resolve(std::string_view relative) const {
    CURLU* u = curl_url_dup(base);
    if (!u) return plainErr("out of memory");
    const std::string ref(relative);
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, ref.c_str(), 0);
    char* text = nullptr;
    if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_URL, &text, 0);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return plainErr(std::string("parse ") + goQuote(ref) + ": " + curl_url_strerror(uc));
    std::string url(text);
    curl_free(text);
    return url;
}

// A configured easy handle: a spare one, or a new one.
Result<std::unique_ptr<Slot>> HttpFeed::Impl::takeSlot() {
    if (!spare.empty()) {
        std::unique_ptr<Slot> s = std::move(spare.back());
        spare.pop_back();
        return s;
    }
    auto slot = std::make_unique<Slot>();
    CURL* c = curl_easy_init();
    if (!c) return plainErr("curl_easy_init failed");
    slot->curl = c;
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, slot->errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl sends Accept-Encoding only when asked to decode; the header above asks for the body as is.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Wait for the first connection to tell whether it multiplexes rather than open more.
    curl_easy_setopt(c, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Every connection goes straight to the feed host, whatever the environment says.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits.keepAlive.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits.keepAlive.count()));
    // libcurl keeps a receive buffer per request; with many in flight a small one adds up less.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 32768L);
    // Trust anchors: the system store, or the bundle the standard variable names.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    return slot;
}

// The outcome of a finished (or cancelled) request, from libcurl's code and what our callbacks saw.
Status HttpFeed::Impl::finish(Slot& slot, CURLcode rc, long* status) {
    Exchange& x = slot.x;
    BodySink& sink = *x.sink;
    if (x.badStatus != 0) {
        if (status) *status = x.badStatus;
        return errf(Kind::network,
                    "Update-Server meldet einen unerwarteten Status (" + std::to_string(x.badStatus) + ")");
    }
    if (x.stop) return std::unexpected(*x.stop);
    if (rc == CURLE_OK) {
        if (!x.inBody) {
            // A transfer that ended without a final answer (should not happen with HTTP).
            return errf(Kind::network, "Update-Server nicht erreichbar: keine Antwort");
        }
        return sink.end();
    }
    std::string why = slot.errbuf[0] ? std::string(slot.errbuf) : std::string(curl_easy_strerror(rc));
    // A stream the server broke was answered by it, whether or not libcurl had handed its headers
    // on before the stream's end reached it: that is this file's download failing.
    if (!x.inBody && rc != CURLE_HTTP2_STREAM) {
        if (x.headerTimeout) why = "timeout awaiting response headers";
        return errf(Kind::network, "Update-Server nicht erreichbar: " + why);
    }
    if (x.idleTimeout) why = "idle timeout: no data for " + durationText(limits.idle);
    return std::unexpected(sink.readFailed(why));
}

// Runs the requests, as many at once as keep about downloadWindowBytes outstanding (a large one
// counting downloadRequestShare at most); finished(k) runs here as request k ends well. A failure
// of request k cancels the requests after it and starts no more; those before it run on, and the
// failure of the first request in order that failed is returned.
Status HttpFeed::Impl::runAll(std::vector<Request>& reqs, const std::function<Status(size_t)>& finished,
                              const std::function<void(size_t, const UpdErr&)>& softFailed) {
    std::vector<std::unique_ptr<Slot>> active;
    size_t next = 0;
    std::optional<UpdErr> failure;
    size_t failedAt = reqs.size();

    const auto outstanding = [&] {
        int64_t sum = 0;
        for (const auto& s : active) {
            sum += std::clamp<int64_t>(s->weight - s->x.received, 0, downloadRequestShare);
        }
        return sum;
    };
    const auto release = [&](size_t i) {
        Slot& s = *active[i];
        curl_multi_remove_handle(multi, s.curl);
        // Nothing may point at a finished request's state.
        for (CURLoption o : {CURLOPT_PREREQDATA, CURLOPT_HEADERDATA, CURLOPT_WRITEDATA, CURLOPT_XFERINFODATA}) {
            curl_easy_setopt(s.curl, o, nullptr);
        }
        s.x = Exchange{};
        s.errbuf[0] = '\0';
        spare.push_back(std::move(active[i]));
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
    };
    // Keeps the failure of the earliest request and cancels every later one still running; a
    // soft request's failure is only told.
    const auto fail = [&](size_t k, UpdErr e) {
        if (k < reqs.size() && reqs[k].soft && softFailed) {
            softFailed(k, e);
            return;
        }
        if (k >= failedAt) return;
        failedAt = k;
        failure = std::move(e);
        for (size_t i = active.size(); i-- > 0;) {
            if (active[i]->index > k) release(i);
        }
    };
    const auto launch = [&]() -> Status {
        while (next < reqs.size() &&
               (active.empty() || (static_cast<int>(active.size()) < downloadMaxStreams &&
                                   outstanding() + std::min(reqs[next].weight, downloadRequestShare) <=
                                       downloadWindowBytes))) {
            Request& r = reqs[next];
            Result<std::string> url = resolve(r.relative);
            if (!url) return std::unexpected(url.error());
            auto slot = takeSlot();
            if (!slot) return std::unexpected(slot.error());
            Slot& s = **slot;
            s.index = next;
            s.weight = r.weight;
            s.x = Exchange{};
            s.x.sink = r.sink;
            s.x.curl = s.curl;
            s.x.range = r.sink->range();
            s.x.limits = limits;
            s.errbuf[0] = '\0';
            curl_easy_setopt(s.curl, CURLOPT_URL, url->c_str());
            curl_easy_setopt(s.curl, CURLOPT_RANGE, s.x.range.empty() ? nullptr : s.x.range.c_str());
            curl_easy_setopt(s.curl, CURLOPT_USERAGENT, ua.c_str());
            curl_easy_setopt(s.curl, CURLOPT_PREREQDATA, &s.x);
            curl_easy_setopt(s.curl, CURLOPT_HEADERDATA, &s.x);
            curl_easy_setopt(s.curl, CURLOPT_WRITEDATA, &s.x);
            curl_easy_setopt(s.curl, CURLOPT_XFERINFODATA, &s.x);
            if (curl_multi_add_handle(multi, s.curl) != CURLM_OK) {
                spare.push_back(std::move(*slot));
                return plainErr("curl_multi_add_handle failed");
            }
            active.push_back(std::move(*slot));
            ++next;
        }
        return {};
    };

    if (Status s = launch(); !s) fail(next, s.error());
    while (!active.empty()) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            // Every request in flight has lost its transfer; the first of them is the one to name.
            fail(active.front()->index,
                 UpdErr{Kind::network, "Update-Server nicht erreichbar: curl_multi_perform failed"});
            break;
        }
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
            if (m->msg != CURLMSG_DONE) continue;
            size_t i = 0;
            while (i < active.size() && active[i]->curl != m->easy_handle) ++i;
            if (i == active.size()) continue;
            const CURLcode rc = m->data.result;
            const size_t k = active[i]->index;
            Status s = finish(*active[i], rc, &reqs[k].status);
            release(i);
            if (s && finished) s = finished(k);
            if (!s) fail(k, std::move(s.error()));
        }
        // The time limits are each request's own; libcurl does not call back a request that waits.
        const auto now = Clock::now();
        for (size_t i = active.size(); i-- > 0;) {
            if (i >= active.size() || !overdue(active[i]->x, now)) continue;
            const size_t k = active[i]->index;
            Status s = finish(*active[i], CURLE_OPERATION_TIMEDOUT, &reqs[k].status);
            release(i);
            fail(k, std::move(s.error()));
        }
        if (!failure) {
            if (Status s = launch(); !s) fail(next, s.error());
        }
        // libcurl may hold bytes it has read for one stream of a connection without waking this
        // wait; a short one lets the next perform hand them on before the stream looks idle.
        if (!active.empty()) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    while (!active.empty()) release(active.size() - 1);
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

// One GET of a reference below the base URL, its body fed to the sink.
// status receives the answer's status when the request failed because of it.
Status HttpFeed::Impl::run(std::string_view relative, BodySink& sink, long* status) {
    std::vector<Request> one{Request{std::string(relative), &sink, 0, 0}};
    Status s = runAll(one, {});
    if (status) *status = one[0].status;
    return s;
}

HttpFeed::HttpFeed(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpFeed::HttpFeed(HttpFeed&&) noexcept = default;
HttpFeed& HttpFeed::operator=(HttpFeed&&) noexcept = default;
HttpFeed::~HttpFeed() = default;

void HttpFeed::setUserAgent(std::string ua) { impl_->ua = std::move(ua); }
const std::string& HttpFeed::userAgent() const { return impl_->ua; }
const std::string& HttpFeed::root() const { return impl_->rootText; }

Result<HttpFeed> NewHttpFeed(std::string_view base, FeedTimeouts timeouts) {
    std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto impl = std::make_unique<HttpFeed::Impl>();
    impl->rootText = std::string(base);
    impl->limits = timeouts;

    impl->base = curl_url();
    if (!impl->base) return plainErr("out of memory");
    char* scheme = nullptr;
    if (curl_url_set(impl->base, CURLUPART_URL, impl->rootText.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_get(impl->base, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        return plainErr("Feed-Protokoll");
    }
    const std::string s(scheme);
    curl_free(scheme);
    const std::string_view path = rawPath(base);
    if ((s != "https" && s != "http") || path.empty() || path.back() != '/') return plainErr("Feed-Protokoll");

    impl->multi = curl_multi_init();
    if (!impl->multi) return plainErr("curl_multi_init failed");
    impl->headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
    curl_multi_setopt(impl->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // Without HTTP/2 a few connections carry the requests; the rest wait their turn.
    curl_multi_setopt(impl->multi, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
    curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, 8L);
    return HttpFeed(std::move(impl));
}

Result<std::string> HttpFeed::Manifest() {
    MemorySink sink(maxManifestBytes, "Updateverzeichnis zu groß", "Updateverzeichnis unvollständig");
    if (Status s = impl_->run("manifest.bundle", sink, nullptr); !s) return std::unexpected(s.error());
    return sink.take();
}

Result<std::optional<std::string>> HttpFeed::Bytes(std::string_view relative, int64_t max) {
    MemorySink sink(max, "Datei zu groß: " + std::string(relative), "Download unvollständig");
    long status = 0;
    if (Status s = impl_->run(relative, sink, &status); !s) {
        if (status == 404) return std::optional<std::string>();
        return std::unexpected(s.error());
    }
    return std::optional<std::string>(sink.take());
}

Status HttpFeed::Download(int64_t serial, const ReleaseFile& file, const std::string& dest,
                          const ProgressFn& progress) {
    // Only paths of the client layout are ever requested.
    if (Result<FileClass> c = Policy(file.Path); !c) return std::unexpected(c.error());
    return transferFile("releases/" + std::to_string(serial) + "/files/" + escapePath(file.Path), file.Path,
                        file.Size, dest, progress);
}

Status HttpFeed::DownloadPath(std::string_view path, int64_t size, const DirHandle& dir, const std::string& name,
                              const ProgressFn& progress) {
    return transferFile(escapePath(path), path, size, name, progress, &dir);
}

Status HttpFeed::transferFile(std::string_view relative, std::string_view name, int64_t size, const std::string& dest,
                              const ProgressFn& progress, const DirHandle* dir) {
    FileSink sink(std::string(name), size, dest, progress, dir);
    return impl_->run(relative, sink, nullptr);
}

Status HttpFeed::DownloadAll(int64_t serial, const std::vector<FileJob>& jobs,
                             const std::function<void(size_t, int64_t)>& progress, const FinishedFn& finished,
                             const PatchFailedFn& patchFailed) {
    const std::string prefix = "releases/" + std::to_string(serial) + "/files/";
    // What a patch job shares between its ranges: the open file, the bytes each range has, how
    // many ranges are still out, and whether one failed.
    struct Patch {
        int fd = -1;
        std::vector<int64_t> got;
        size_t open = 0;
        bool failed = false;
        ~Patch() {
            if (fd >= 0) ::close(fd);
        }
    };
    std::vector<ProgressFn> reports;
    std::vector<std::unique_ptr<BodySink>> sinks;
    std::vector<std::unique_ptr<Patch>> patches(jobs.size());
    std::vector<Request> reqs;
    std::vector<size_t> jobOf;  // request -> job
    reports.reserve(jobs.size());
    for (size_t k = 0; k < jobs.size(); ++k) {
        const ReleaseFile& f = *jobs[k].file;
        // Only paths of the client layout are ever requested.
        if (Result<FileClass> c = Policy(f.Path); !c) return std::unexpected(c.error());
        const std::string relative = prefix + escapePath(f.Path);
        if (jobs[k].ranges.empty()) {
            reports.push_back([&progress, k](int64_t got) {
                if (progress) progress(k, got);
            });
            sinks.push_back(
                std::make_unique<FileSink>(f.Path, f.Size, jobs[k].dest, reports.back(), nullptr, false, true));
            reqs.push_back(Request{relative, sinks.back().get(), f.Size, 0, false});
            jobOf.push_back(k);
            continue;
        }
        auto patch = std::make_unique<Patch>();
        patch->fd = ::open(jobs[k].dest.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (patch->fd < 0) return sysErr("open", jobs[k].dest, errno);
        patch->got.assign(jobs[k].ranges.size(), 0);
        patch->open = jobs[k].ranges.size();
        Patch* pp = patch.get();
        for (size_t r = 0; r < jobs[k].ranges.size(); ++r) {
            const ByteRange& br = jobs[k].ranges[r];
            if (br.length <= 0 || br.offset < 0 || br.offset + br.length > f.Size) {
                return plainErr("invalid range of " + f.Path);
            }
            sinks.push_back(std::make_unique<RangeSink>(f.Path, pp->fd, f.Size, br.offset, br.length,
                                                        [&progress, pp, k, r](int64_t got) {
                                                            int64_t sum = 0;
                                                            pp->got[r] = got;
                                                            for (int64_t g : pp->got) sum += g;
                                                            if (progress) progress(k, sum);
                                                        }));
            reqs.push_back(Request{relative, sinks.back().get(), br.length, 0, bool(patchFailed)});
            jobOf.push_back(k);
        }
        patches[k] = std::move(patch);
    }
    const auto patchFail = [&](size_t q, const UpdErr& e) {
        Patch& p = *patches[jobOf[q]];
        if (p.failed) return;
        p.failed = true;
        patchFailed(jobOf[q], e);
    };
    // A sink closes its file once its request has ended, not when the whole batch has.
    return impl_->runAll(
        reqs,
        [&](size_t q) -> Status {
            const size_t k = jobOf[q];
            if (Patch* p = patches[k].get()) {
                if (--p->open > 0 || p->failed) return {};
                ::close(std::exchange(p->fd, -1));
                return finished ? finished(k, FileDigest{-1, ""}) : Status{};
            }
            const FileDigest got = static_cast<FileSink&>(*sinks[q]).digest();
            sinks[q].reset();
            return finished ? finished(k, got) : Status{};
        },
        patchFail);
}

std::unique_ptr<Feed> HttpFeed::Another() const {
    auto f = NewHttpFeed(impl_->rootText, impl_->limits);
    if (!f) return nullptr;
    f->setUserAgent(impl_->ua);
    return std::make_unique<HttpFeed>(std::move(*f));
}

std::vector<Result<std::string>> HttpFeed::Documents(const std::vector<std::string>& relatives, int64_t max) {
    std::vector<std::unique_ptr<MemorySink>> sinks;
    std::vector<Request> reqs;
    std::vector<Result<std::string>> out;
    for (const std::string& r : relatives) {
        sinks.push_back(std::make_unique<MemorySink>(max, "Datei zu groß: " + r, "Download unvollständig"));
        reqs.push_back(Request{r, sinks.back().get(), 0, 0, true});
        out.emplace_back(std::string());
    }
    Status s = impl_->runAll(
        reqs, [&](size_t k) -> Status {
            out[k] = sinks[k]->take();
            return {};
        },
        [&](size_t k, const UpdErr& e) { out[k] = std::unexpected(e); });
    if (!s) {
        for (auto& o : out) {
            if (o && o->empty()) o = std::unexpected(s.error());
        }
    }
    return out;
}

Status Feed::DownloadAll(int64_t serial, const std::vector<FileJob>& jobs,
                         const std::function<void(size_t, int64_t)>& progress, const FinishedFn& finished,
                         const PatchFailedFn& patchFailed) {
    for (size_t k = 0; k < jobs.size(); ++k) {
        if (!jobs[k].ranges.empty()) {
            // One file at a time has no ranges: the caller fetches the file whole.
            const UpdErr none{Kind::network, "Update-Server liefert keine Teilbereiche: " + jobs[k].file->Path};
            if (!patchFailed) return std::unexpected(none);
            patchFailed(k, none);
            continue;
        }
        Status s = Download(serial, *jobs[k].file, jobs[k].dest, [&](int64_t got) {
            if (progress) progress(k, got);
        });
        if (s && finished) {
            auto got = hashFile(jobs[k].dest);
            s = got ? finished(k, *got) : Status(std::unexpected(got.error()));
        }
        if (!s) return s;
    }
    return {};
}

std::vector<Result<std::string>> Feed::Documents(const std::vector<std::string>& relatives, int64_t max) {
    std::vector<Result<std::string>> out;
    for (const std::string& r : relatives) {
        auto b = Bytes(r, max);
        if (!b) {
            out.emplace_back(std::unexpected(b.error()));
        } else if (!*b) {
            out.emplace_back(errf(Kind::network, "Update-Server meldet einen unerwarteten Status (404)"));
        } else {
            out.emplace_back(std::move(**b));
        }
    }
    return out;
}

}  // namespace varnok
