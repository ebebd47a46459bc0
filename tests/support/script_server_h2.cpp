// The HTTP/2 side of ScriptServer: one nghttp2 session per connection, driven by a poll loop on
// a non-blocking TLS socket. Each stream's handler runs on its own thread and hands its reply back
// to the loop, so a slow handler, a delayed answer or a stalled stream never holds up the others.
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "script_server.h"

namespace varnok::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Held by unique_ptr in streams_, so its address stays fixed while nghttp2 keeps a pointer to it
// as the body source. onStreamClose ends its life.
struct H2Stream {
    int32_t id = 0;
    ScriptRequest req;
    // Set once the client has ended its side, so the handler runs at most once for a stream.
    bool dispatched = false;
    ScriptReply rep;
    size_t sent = 0;  // body bytes handed to the session
};

// The thread in run() alone touches the session, streams, timers and output. Handler threads share
// with it just done_, under mu_, and the write end of wake_, so the nghttp2 session needs no lock.
class H2Connection {
public:
    H2Connection(long serial, int fd, SSL* ssl, int stopFd, const ScriptServer::Handler& handler,
                 std::function<void(const ScriptRequest&)> record)
        : serial_(serial), fd_(fd), ssl_(ssl), stopFd_(stopFd), handler_(handler), record_(std::move(record)) {}

    ~H2Connection() {
        // Handler threads still use handler_, done_ and the wake pipe, so they are joined before
        // any of it goes. A slow handler therefore holds up the end of the connection.
        for (auto& t : handlers_) t.join();
        if (session_) nghttp2_session_del(session_);
        if (wake_[0] >= 0) close(wake_[0]);
        if (wake_[1] >= 0) close(wake_[1]);
    }

    void run();

private:
    // A delayed reply falls due as answer; a silent or stalled stream that reaches holdAtMost
    // falls due as cancel.
    enum class Due { answer, cancel };
    struct Timer {
        Clock::time_point at;
        // An id rather than a pointer, because the stream may close before the timer fires.
        int32_t id;
        Due what;
    };

    bool start();
    bool readIn();
    bool flush();
    void takeReplies();
    void fireTimers();
    void answer(H2Stream& s);
    void bodySent(H2Stream& s);
    void reset(int32_t id, uint32_t code);
    int pollTimeout() const;
    H2Stream* find(int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* self);
    static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* self);
    static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* self);
    static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self);
    static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* self);

    long serial_;
    int fd_;
    SSL* ssl_;
    int stopFd_;
    // A reference to the server's own handler; it stays valid because ~ScriptServer joins its
    // workers before its members go.
    const ScriptServer::Handler& handler_;
    std::function<void(const ScriptRequest&)> record_;
    nghttp2_session* session_ = nullptr;
    int wake_[2] = {-1, -1};
    std::string out_;  // serialized frames not yet taken by TLS
    bool writeBlocked_ = false;
    bool retry_ = false;  // out_ is what the last, unfinished SSL_write was given
    std::map<int32_t, std::unique_ptr<H2Stream>> streams_;
    std::vector<Timer> timers_;
    std::vector<std::pair<int32_t, uint32_t>> resets_;  // streams whose body is out, to reset next

    std::mutex mu_;  // guards done_, filled by the handler threads
    std::vector<std::pair<int32_t, ScriptReply>> done_;
    std::vector<std::thread> handlers_;
};

int H2Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* self) {
    auto* c = static_cast<H2Connection*>(self);
    // Trailers also arrive as HEADERS but in another category; letting them through would replace
    // the stream's entry with an empty one.
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_unique<H2Stream>();
    s->id = f->hd.stream_id;
    s->req.connection = c->serial_;
    s->req.protocol = "HTTP/2";
    s->req.stream = s->id;
    c->streams_[s->id] = std::move(s);
    return 0;
}

int H2Connection::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                           const uint8_t* value, size_t valuelen, uint8_t, void* self) {
    auto* c = static_cast<H2Connection*>(self);
    H2Stream* s = c->find(f->hd.stream_id);
    if (!s || s->dispatched) return 0;  // trailers of a request are not kept
    const std::string n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") s->req.method = v;
    else if (n == ":path") s->req.target = v;
    else if (n == ":authority") s->req.headers["host"] = v;
    else if (n.empty() || n[0] != ':') s->req.headers[n] = v;
    return 0;
}

int H2Connection::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* self) {
    auto* c = static_cast<H2Connection*>(self);
    // The request is complete at END_STREAM, which sits on HEADERS when there is no body and
    // otherwise on the last DATA frame or on the trailers. The body's bytes are not kept.
    if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        return 0;
    }
    H2Stream* s = c->find(f->hd.stream_id);
    if (!s || s->dispatched) return 0;
    s->dispatched = true;
    c->record_(s->req);
    // The thread gets copies of the id and the request, since the loop may erase the stream while
    // the handler still runs.
    c->handlers_.emplace_back([c, id = s->id, req = s->req] {
        ScriptReply rep = c->handler_(req);
        {
            std::lock_guard<std::mutex> g(c->mu_);
            c->done_.emplace_back(id, std::move(rep));
        }
        // Written after the reply is queued, so the woken loop finds it. If the pipe is full the
        // write fails without harm: the pipe is readable already.
        const char b = 1;
        (void)!write(c->wake_[1], &b, 1);
    });
    return 0;
}

int H2Connection::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
    // Frees the stream and its reply. A handler result or timer that comes later looks up the id,
    // finds nothing and is dropped.
    static_cast<H2Connection*>(self)->streams_.erase(id);
    return 0;
}

// nghttp2 calls this from flush() whenever it can send more of a body. If length is 16384 each
// time, a body of 40000 goes out as 16384, 16384 and 7232 bytes.
ssize_t H2Connection::readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                               nghttp2_data_source* source, void* self) {
    auto* c = static_cast<H2Connection*>(self);
    auto* s = static_cast<H2Stream*>(source->ptr);
    const std::string& body = s->rep.body;
    const size_t n = std::min(length, body.size() - s->sent);
    std::memcpy(buf, body.data() + s->sent, n);
    s->sent += n;
    if (s->sent < body.size()) return static_cast<ssize_t>(n);
    if (!s->rep.stall && !s->rep.resetCode) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        // EOF ends the data, while NO_END_STREAM leaves the stream open for the trailers, which
        // then carry its end.
        if (!s->rep.trailers.empty()) {
            *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            std::vector<nghttp2_nv> nva;
            for (auto& [k, v] : s->rep.trailers) {
                nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                               v.size(), NGHTTP2_NV_FLAG_NONE});
            }
            nghttp2_submit_trailer(c->session_, s->id, nva.data(), nva.size());
        }
        return static_cast<ssize_t>(n);
    }
    // The last bytes go out first; the stream then stops here.
    if (n > 0) return static_cast<ssize_t>(n);
    // With a stalled body of 10 bytes, the first call returns 10 without EOF; the second has
    // nothing left and lands here. Once deferred, nghttp2 does not ask again unless the data is
    // resumed, so the timer or reset is set up once.
    c->bodySent(*s);
    return NGHTTP2_ERR_DEFERRED;
}

bool H2Connection::start() {
    // Non-blocking at both ends: the drain loop in run() stops when the pipe is empty, and a
    // handler thread cannot get stuck writing.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    const unsigned char* alpn = nullptr;
    unsigned int alpnLen = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpnLen);
    if (alpnLen != 2 || std::memcmp(alpn, "h2", 2) != 0) return false;
    // Done only now because the handshake in serveH2 relies on a blocking socket.
    if (fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) return false;

    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    const int rv = nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128}};
    // This just queues the SETTINGS frame, which must be the server's first; the first flush() in
    // run() sends it.
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
}

// Feeds what TLS has to the session; false when the peer is gone or broke the protocol.
bool H2Connection::readIn() {
    uint8_t buf[16384];
    // Reads until TLS has no more, which the non-blocking socket reports as WANT_READ. The session
    // calls the on... callbacks from within mem_recv, so handlers are started from here.
    for (;;) {
        const int r = SSL_read(ssl_, buf, sizeof buf);
        if (r <= 0) {
            const int e = SSL_get_error(ssl_, r);
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        }
        if (nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(r)) < 0) return false;
    }
}

// Sends what the session has, as far as TLS takes it now.
bool H2Connection::flush() {
    writeBlocked_ = false;
    for (;;) {
        // A write TLS could not take is retried with the same bytes: nothing is added before.
        while (out_.empty() || (out_.size() < 65536 && !retry_)) {
            // Small frames are gathered up to about 64 KiB so that they share one SSL_write.
            const uint8_t* p = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &p);
            if (n < 0) return false;
            if (n == 0) break;
            out_.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        }
        if (out_.empty()) {
            if (resets_.empty()) return true;
            // Resets wait until out_ is empty, so the body's last bytes have gone to TLS before
            // RST_STREAM is queued. exchange empties the list first, and the next turn sends the
            // new frames.
            for (auto [id, code] : std::exchange(resets_, {})) reset(id, code);
            continue;
        }
        const int w = SSL_write(ssl_, out_.data(), static_cast<int>(out_.size()));
        if (w <= 0) {
            const int e = SSL_get_error(ssl_, w);
            writeBlocked_ = retry_ = e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ;
            return writeBlocked_;
        }
        retry_ = false;
        // TLS may take just part of the bytes; the rest stays at the front for the next turn.
        out_.erase(0, static_cast<size_t>(w));
    }
}

void H2Connection::takeReplies() {
    std::vector<std::pair<int32_t, ScriptReply>> done;
    {
        std::lock_guard<std::mutex> g(mu_);
        // The swap keeps the lock short, so handler threads do not wait while replies are being
        // answered.
        done.swap(done_);
    }
    for (auto& [id, rep] : done) {
        H2Stream* s = find(id);
        if (!s) continue;  // the client has given up on it
        // Moved into the stream before anything is sent, because readBody reads the body from
        // there later. A delay counts from this moment, after the handler has returned.
        s->rep = std::move(rep);
        if (s->rep.delay.count() > 0) timers_.push_back({Clock::now() + s->rep.delay, id, Due::answer});
        else answer(*s);
    }
}

void H2Connection::fireTimers() {
    const auto now = Clock::now();
    std::vector<Timer> due;
    // Due timers are taken out before any is acted on: answer() can add a new one for a silent
    // reply, which must not happen while timers_ is being erased from.
    std::erase_if(timers_, [&](const Timer& t) {
        if (t.at > now) return false;
        due.push_back(t);
        return true;
    });
    for (const Timer& t : due) {
        H2Stream* s = find(t.id);
        if (!s) continue;
        if (t.what == Due::answer) answer(*s);
        else reset(t.id, NGHTTP2_CANCEL);
    }
}

void H2Connection::answer(H2Stream& s) {
    const ScriptReply& rep = s.rep;
    if (rep.silent) {
        // No headers are sent for a silent reply: the stream is reset at once or left open until
        // holdAtMost runs out.
        if (rep.resetCode) reset(s.id, *rep.resetCode);
        else timers_.push_back({Clock::now() + rep.holdAtMost, s.id, Due::cancel});
        return;
    }
    // HTTP/2 wants pseudo-headers before all others, so :status leads, and it wants field names in
    // lower case, hence the conversion below.
    std::vector<std::pair<std::string, std::string>> fields{{":status", std::to_string(rep.status)}};
    for (const auto& [k, v] : rep.headers) {
        std::string name = k;
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        fields.emplace_back(name, v);
    }
    // The other framings simply send no length; on HTTP/2 the end of the stream marks the end of
    // the body.
    if (rep.framing == ScriptReply::Framing::length) {
        fields.emplace_back("content-length",
                            std::to_string(rep.announcedLength.value_or(static_cast<int64_t>(rep.body.size()))));
    }
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : fields) {
        nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                       NGHTTP2_NV_FLAG_NONE});
    }
    // Without a body source the HEADERS frame ends the stream itself. A stall, a reset or trailers
    // after an empty body need it open, so they get a source too.
    const bool data = !rep.body.empty() || rep.stall || rep.resetCode || !rep.trailers.empty();
    nghttp2_data_provider body{};
    body.source.ptr = &s;
    body.read_callback = readBody;
    // nghttp2 copies names and values when submitting, so fields may go at the return; the stream
    // behind body.source.ptr must stay.
    nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), data ? &body : nullptr);
}

void H2Connection::bodySent(H2Stream& s) {
    // holdAtMost counts from here, once the body has been handed over, and not from the request.
    if (s.rep.resetCode) resets_.emplace_back(s.id, *s.rep.resetCode);
    else timers_.push_back({Clock::now() + s.rep.holdAtMost, s.id, Due::cancel});
}

void H2Connection::reset(int32_t id, uint32_t code) {
    if (find(id)) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
}

int H2Connection::pollTimeout() const {
    if (timers_.empty()) return -1;
    auto next = timers_.front().at;
    for (const Timer& t : timers_) next = std::min(next, t.at);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    // The cast cuts off fractions: 2.7 ms left becomes 2, and adding 1 makes poll wait 3 instead
    // of waking early and spinning. An overdue timer, say -5, is raised to 0, since a negative
    // value would wait forever.
    return static_cast<int>(std::max<long>(left + 1, 0));
}

void H2Connection::run() {
    if (!start()) return;
    for (;;) {
        // Replies and timers come before flush(), so the frames they queue go out in the same
        // turn, before poll can sleep.
        takeReplies();
        fireTimers();
        if (!flush()) return;
        // The session wants nothing more, for instance after a GOAWAY, and its last frames have
        // left out_.
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) && out_.empty()) return;
        // Decrypted bytes held by OpenSSL do not wake poll, so they are read first.
        if (SSL_pending(ssl_) > 0) {
            if (!readIn()) return;
            continue;
        }
        // POLLOUT is asked for only while a write is blocked; a socket is mostly writable, and
        // poll would otherwise return at once each time.
        pollfd p[3] = {{fd_, static_cast<short>(POLLIN | (writeBlocked_ ? POLLOUT : 0)), 0},
                       {wake_[0], POLLIN, 0},
                       {stopFd_, POLLIN, 0}};
        const int n = poll(p, 3, pollTimeout());
        if (n < 0 && errno != EINTR) return;
        if (n <= 0) continue;
        if (p[2].revents & (POLLIN | POLLHUP)) return;
        if (p[1].revents & POLLIN) {
            char drain[64];
            // Drained before the next takeReplies(), so a reply queued in between is either taken
            // there or leaves its byte to wake the following poll.
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !readIn()) return;
    }
}

}  // namespace

void ScriptServer::serveH2(long serial, int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    // Partial writes let flush() drop what TLS has taken; the moving buffer lets a retry come from
    // another address, as out_ can be reallocated.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The handshake blocks; stopping the server shuts the socket down under it.
    if (SSL_accept(ssl) == 1) {
        // conn ends with this block and joins its handlers there, before the ssl it points to is
        // freed and the socket is closed.
        H2Connection conn(serial, fd, ssl, stopPipe_[0], handler_, [this](const ScriptRequest& r) { record(r); });
        conn.run();
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    std::lock_guard<std::mutex> g(mu_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    close(fd);
}

}  // namespace varnok::testing
