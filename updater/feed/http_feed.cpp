// HttpFeed on libcurl: one easy handle per feed, so its connection cache is reused by every
// request. The header and idle time-outs are kept by the progress callback, which libcurl calls
// at least once a second while a transfer waits; cancelling there aborts the pending read.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

// State of the one request in flight, seen by the libcurl callbacks.
struct Exchange {
    BodySink* sink = nullptr;
    CURL* curl = nullptr;
    FeedTimeouts limits;
    bool sent = false;
    bool inBody = false;
    Clock::time_point sentAt;
    Clock::time_point lastRead;
    long badStatus = 0;         // a final status other than 200
    std::optional<UpdErr> stop;  // why our callbacks ended the transfer
    bool headerTimeout = false;
    bool idleTimeout = false;
};

}  // namespace

struct HttpFeed::Impl {
    CURL* curl = nullptr;
    CURLU* base = nullptr;
    curl_slist* headers = nullptr;
    std::string rootText;
    std::string ua{defaultUserAgent};
    FeedTimeouts limits;
    char errbuf[CURL_ERROR_SIZE] = {};

    ~Impl() {
        if (curl) curl_easy_cleanup(curl);
        if (base) curl_url_cleanup(base);
        if (headers) curl_slist_free_all(headers);
    }

    Result<std::string> resolve(std::string_view relative) const;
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
    // Only the blank line that ends a header block matters.
    if (!(len == 2 && data[0] == '\r' && data[1] == '\n') && !(len == 1 && data[0] == '\n')) return len;
    if (x->inBody) return len;  // the end of trailers after a chunked body
    long code = 0;
    curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;  // an interim answer; the real one follows
    if (code != 200) {
        x->badStatus = code;
        return 0;  // close the body unread and cancel the request
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(x->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    x->inBody = true;
    x->lastRead = Clock::now();
    if (Status s = x->sink->start(announced); !s) {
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
    if (Status s = x->sink->data(data, len); !s) {
        x->stop = s.error();
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(p);
    const auto now = Clock::now();
    if (!x->inBody) {
        if (x->sent && now - x->sentAt > x->limits.headers) {
            x->headerTimeout = true;
            return 1;
        }
        return 0;
    }
    if (now - x->lastRead > x->limits.idle) {
        x->idleTimeout = true;
        return 1;
    }
    return 0;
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

// One GET of a reference below the base URL, its body fed to the sink.
// status receives the answer's status when the request failed because of it.
Status HttpFeed::Impl::run(std::string_view relative, BodySink& sink, long* status) {
    Result<std::string> url = resolve(relative);
    if (!url) return std::unexpected(url.error());

    Exchange x;
    x.sink = &sink;
    x.curl = curl;
    x.limits = limits;
    errbuf[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, url->c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, ua.c_str());
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &x);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &x);

    const CURLcode rc = curl_easy_perform(curl);
    // Nothing may point at this frame once it is gone.
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);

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
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (!x.inBody) {
        if (x.headerTimeout) why = "timeout awaiting response headers";
        return errf(Kind::network, "Update-Server nicht erreichbar: " + why);
    }
    if (x.idleTimeout) why = "idle timeout: no data for " + durationText(limits.idle);
    return std::unexpected(sink.readFailed(why));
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

    CURL* c = curl_easy_init();
    if (!c) return plainErr("curl_easy_init failed");
    impl->curl = c;
    impl->headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl->errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, impl->headers);
    // libcurl sends Accept-Encoding only when asked to decode; the header above asks for the body as is.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Every connection goes straight to the feed host, whatever the environment says.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(timeouts.keepAlive.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(timeouts.keepAlive.count()));
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 4L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(downloadChunkBytes));
    // Trust anchors: the system store, or the bundle the standard variable names.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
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

}  // namespace varnok
