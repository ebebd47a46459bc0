/*
 * Accepts loopback connections on one thread and gives each a worker, which for HTTP/1.1 reads a
 * request head, records it, asks the handler for a reply and writes that reply with the framing or
 * misbehaviour it scripts. Stopping rests on a pipe: its byte is not read by anyone, so it stays
 * readable and ends the polls of the acceptor and of the connections alike. mu_ guards the
 * recorded requests and the list of open sockets. The acceptor starts last in the constructor and
 * is joined first in the destructor, because it is the one that adds workers.
 */
#include "script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/subprocess.h"

namespace varnok::testing {

// The lookup is exact, so the name must be given in lower case, as parseHead stores it. A missing
// header and an empty one both give "".
std::string ScriptRequest::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

const char* reasonOf(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// One accepted connection, plain or TLS, whose waits end when the server stops.
class Link {
public:
    Link(int fd, SSL* ssl, int stopFd) : fd_(fd), ssl_(ssl), stopFd_(stopFd) {}
    // Frees the TLS state but leaves the socket open: serve() closes it under mu_. A null ssl
    // means plain HTTP or a failed handshake.
    ~Link() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
    }

    // Waits for data; false when the server stops, the peer hangs up or the wait runs out.
    bool waitReadable(int timeoutMs = -1) {
        // Bytes OpenSSL has already decrypted no longer show on the socket, so poll could wait
        // although there is data to read.
        if (ssl_ && SSL_pending(ssl_) > 0) return true;
        pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        for (;;) {
            int n = poll(p, 2, timeoutMs);
            if (n < 0 && errno == EINTR) continue;
            // The stop pipe is looked at before the socket, so a stop wins over data that is
            // waiting.
            if (n <= 0 || (p[1].revents & (POLLIN | POLLHUP))) return false;
            return true;
        }
    }

    // Bytes read, 0 at end of stream, -1 on error, stop or time-out.
    long readSome(char* buf, size_t n, int timeoutMs = -1) {
        if (!waitReadable(timeoutMs)) return -1;
        if (ssl_) {
            int r = SSL_read(ssl_, buf, static_cast<int>(n));
            if (r > 0) return r;
            // Zero stands for an orderly TLS close by the peer; a connection that just drops
            // counts as an error.
            return SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        ssize_t r = recv(fd_, buf, n, 0);
        return r < 0 ? -1 : r;
    }

    bool writeAll(std::string_view data) {
        while (!data.empty()) {
            // The cap of 1 MiB a turn keeps the size within the int that SSL_write takes.
            const size_t n = std::min<size_t>(data.size(), 1 << 20);
            long w;
            if (ssl_) {
                int r = SSL_write(ssl_, data.data(), static_cast<int>(n));
                w = r > 0 ? r : -1;
            } else {
                w = send(fd_, data.data(), n, MSG_NOSIGNAL);
            }
            if (w <= 0) return false;
            data.remove_prefix(static_cast<size_t>(w));
        }
        return true;
    }

    // Keeps the connection open without sending until the peer closes it, the server stops or
    // the limit runs out.
    void hold(std::chrono::milliseconds limit) {
        // The deadline is fixed once, so a client that keeps sending cannot prolong the hold; what
        // it sends is read and dropped.
        const auto end = std::chrono::steady_clock::now() + limit;
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || readSome(buf, sizeof buf, static_cast<int>(left.count())) <= 0) return;
        }
    }

private:
    int fd_;
    SSL* ssl_;
    int stopFd_;
};

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r");
    // For a lone "\r", b is 0 and e is npos, so the length wraps round to 0 and the result is
    // empty.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Parses one request head (everything before the blank line).
bool parseHead(const std::string& head, ScriptRequest& req) {
    size_t eol = head.find("\r\n");
    std::string first = head.substr(0, eol);
    size_t s1 = first.find(' ');
    // The target lies between the first and the last space: "GET /a b HTTP/1.1" gives "/a b". With
    // a single space both searches meet and the head is refused.
    size_t s2 = first.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return false;
    req.method = first.substr(0, s1);
    req.target = first.substr(s1 + 1, s2 - s1 - 1);
    req.protocol = first.substr(s2 + 1);
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        // A line without a colon is skipped, and a repeated header keeps its last value.
        if (colon != std::string::npos) req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
        pos = end + 2;
    }
    return true;
}

// Picks "h2" from the client's ALPN list; a client without it is turned away.
int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
    // Each name in the list follows a byte with its length. For "http/1.1" then "h2" (12 bytes), i
    // starts at 0, moves on by 1 + 8 to 9, finds length 2 there, and 9 + 3 still fits in 12.
    for (unsigned int i = 0; i < inlen; i += 1u + in[i]) {
        if (in[i] == 2 && i + 3 <= inlen && in[i + 1] == 'h' && in[i + 2] == '2') {
            *out = in + i + 1;
            *outlen = 2;
            return SSL_TLSEXT_ERR_OK;
        }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

void offerOnlyH2(SSL_CTX* ctx) {
    // HTTP/2 over TLS requires at least TLS 1.2.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_alpn_select_cb(ctx, selectH2, nullptr);
}

}  // namespace

ScriptServer::ScriptServer(Handler handler, bool tls)
    : ScriptServer(std::move(handler), tls ? ScriptProtocol::https : ScriptProtocol::http) {}

ScriptServer::ScriptServer(Handler handler, ScriptProtocol protocol)
    : handler_(std::move(handler)), protocol_(protocol), tls_(protocol != ScriptProtocol::http) {
    // A client that hangs up mid-body must not end the test program.
    signal(SIGPIPE, SIG_IGN);
    // Made before any thread starts, since the acceptor and the connections poll its read end.
    if (pipe(stopPipe_) != 0) throw std::runtime_error("pipe failed");
    if (tls_) {
        RunOptions o;
        o.captureStderr = true;
        RunResult r = runProgram({sourcePath("scripts/serve-feed"), "certs", certs_.path()}, o);
        if (!r.ok()) throw std::runtime_error("serve-feed certs failed: " + r.err);
        ca_ = certs_.path() + "/ca.pem";
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, (certs_.path() + "/cert.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, (certs_.path() + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
            if (ctx) SSL_CTX_free(ctx);
            throw std::runtime_error("cannot load the test certificate");
        }
        // Stored only once certificate and key are loaded; serve() takes a non-null ctx_ as the
        // sign to speak TLS.
        ctx_ = ctx;
        if (protocol_ == ScriptProtocol::h2) offerOnlyH2(ctx);
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // the kernel picks a free port
    socklen_t len = sizeof addr;
    // getsockname replaces the 0 in addr with the port the kernel chose. From listen on, clients
    // can connect even if the acceptor has not run yet.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 16) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// Stops in a fixed order: wake and join the acceptor, so that openFds_ and workers_ gain no more
// entries, then unblock the workers, join them, and release what they used.
ScriptServer::~ScriptServer() {
    stopping_ = true;
    char c = 1;
    (void)!write(stopPipe_[1], &c, 1);
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> g(mu_);
        // shutdown wakes a worker blocked in a handshake or a write, which do not watch the stop
        // pipe, and leaves the descriptor for that worker to close.
        for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    }
    // Joined without holding mu_, because each worker takes it at its end to remove its socket.
    for (auto& t : workers_) t.join();
    close(listenFd_);
    close(stopPipe_[0]);
    close(stopPipe_[1]);
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string ScriptServer::baseUrl() const {
    return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_) + "/";
}

// Returns a copy made under the lock, so a test can look at it while workers go on recording.
std::vector<ScriptRequest> ScriptServer::requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

void ScriptServer::record(const ScriptRequest& req) {
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(req);
}

void ScriptServer::acceptLoop() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stopping_ || (p[1].revents & POLLIN)) return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const long serial = ++connSerial_;
        // The socket is listed before its worker starts, so the worker's removal at its end finds
        // it, and a stop in between still reaches it.
        std::lock_guard<std::mutex> g(mu_);
        openFds_.push_back(fd);
        if (protocol_ == ScriptProtocol::h2) workers_.emplace_back([this, serial, fd] { serveH2(serial, fd); });
        else workers_.emplace_back([this, serial, fd] { serve(serial, fd); });
    }
}

// Serves one HTTP/1.1 connection from handshake to close. Bytes read beyond a head stay in buf for
// the next turn, so requests sent back to back are answered in order. A request is taken to be its
// head alone: what follows the blank line counts as the next head.
void ScriptServer::serve(long serial, int fd) {
    SSL* ssl = nullptr;
    bool ok = true;
    if (ctx_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) ok = false;
    }
    {
        // Link must end before the socket is closed below, as its destructor still sends the TLS
        // close. After a failed handshake it gets null, so no shutdown is tried, and ssl is freed
        // here instead.
        Link link(fd, ok ? ssl : nullptr, stopPipe_[0]);
        if (!ok && ssl) SSL_free(ssl);
        std::string buf;
        char chunk[16384];
        while (ok) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                long n = link.readSome(chunk, sizeof chunk);
                if (n <= 0) {
                    ok = false;
                    break;
                }
                buf.append(chunk, static_cast<size_t>(n));
            }
            if (!ok) break;
            ScriptRequest req;
            req.connection = serial;
            if (!parseHead(buf.substr(0, end), req)) break;
            buf.erase(0, end + 4);
            // Recorded before the handler runs, so requests() also shows requests that get no
            // answer.
            record(req);
            ScriptReply rep = handler_(req);
            if (rep.delay.count() > 0) std::this_thread::sleep_for(rep.delay);
            if (rep.silent) {
                link.hold(rep.holdAtMost);
                break;
            }
            std::string head = "HTTP/1.1 " + std::to_string(rep.status) + " " + reasonOf(rep.status) + "\r\n";
            for (auto& [k, v] : rep.headers) head += k + ": " + v + "\r\n";
            bool keep = true;
            switch (rep.framing) {
                case ScriptReply::Framing::length: {
                    const int64_t announced = rep.announcedLength.value_or(static_cast<int64_t>(rep.body.size()));
                    head += "Content-Length: " + std::to_string(announced) + "\r\n";
                    // A false length leaves the stream out of step, so the connection is not
                    // reused. With 100 announced and a body of 40, the client gets 40 bytes and
                    // then the close, and sees a truncated answer.
                    keep = announced == static_cast<int64_t>(rep.body.size());
                    break;
                }
                case ScriptReply::Framing::chunked:
                    head += "Transfer-Encoding: chunked\r\n";
                    if (!rep.trailers.empty()) head += "Trailer: " + rep.trailers.front().first + "\r\n";
                    break;
                case ScriptReply::Framing::close:
                    head += "Connection: close\r\n";
                    keep = false;
                    break;
            }
            head += "\r\n";
            std::string out = head;
            if (rep.framing == ScriptReply::Framing::chunked) {
                // A body of 70000 bytes goes out as chunks of 65536 ("10000" in hex) and 4464
                // ("1170"). An empty body adds none, since a chunk of size 0 would end the answer.
                for (size_t off = 0; off < rep.body.size(); off += 65536) {
                    const size_t n = std::min<size_t>(65536, rep.body.size() - off);
                    char hex[32];
                    snprintf(hex, sizeof hex, "%zx\r\n", n);
                    out += hex;
                    out.append(rep.body, off, n);
                    out += "\r\n";
                }
                // Without the closing zero chunk the client has to go on waiting for more.
                if (!rep.stall) {
                    out += "0\r\n";
                    for (auto& [k, v] : rep.trailers) out += k + ": " + v + "\r\n";
                    out += "\r\n";
                }
            } else {
                out += rep.body;
            }
            // The value of resetCode does not matter here: having one closes the connection after
            // the body.
            if (!link.writeAll(out) || rep.resetCode) break;
            // With length framing the whole body is out by now, so the client is left waiting only
            // if announcedLength is larger than the body.
            if (rep.stall) {
                link.hold(rep.holdAtMost);
                break;
            }
            if (!keep) break;
        }
    }
    {
        // Removal and close share one lock, so the destructor cannot shut down a descriptor number
        // that has since been given to something else.
        std::lock_guard<std::mutex> g(mu_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        close(fd);
    }
}

}  // namespace varnok::testing
