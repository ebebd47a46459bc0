// A loopback HTTP server (HTTP/1.1 over TLS by default, or HTTP/2) whose answers a test scripts
// request by request: for what a real file server will not do on request (redirects, errors,
// lying about the length, sending too much or too little, stalling mid-body, resetting a stream).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tempdir.h"

namespace varnok::testing {

struct ScriptRequest {
    std::string method;
    std::string target;  // as sent, still percent-encoded
    std::map<std::string, std::string> headers;  // names in lower case
    long connection = 0;  // serial number of the connection it arrived on (from 1)
    std::string protocol;  // "HTTP/1.1" (as the request line says) or "HTTP/2"
    int32_t stream = 0;    // the HTTP/2 stream id

    std::string header(const std::string& lowerName) const;
};

struct ScriptReply {
    enum class Framing {
        length,   // Content-Length header (announcedLength, or the body's size)
        chunked,  // Transfer-Encoding: chunked
        close,    // no length: the body ends when the server closes the connection
    };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    Framing framing = Framing::length;
    std::optional<int64_t> announcedLength;  // a Content-Length that may differ from the body
    std::string body;
    std::vector<std::pair<std::string, std::string>> trailers;  // after a chunked body
    // Stop sending before the body is complete and keep the connection open until the client
    // gives up (or the server is stopped).
    bool stall = false;
    // Never answer at all: read the request and wait, as a server that hangs before its headers.
    bool silent = false;
    // A stalled or silent connection is closed after this long at the latest, so that a client
    // that never gives up fails its test instead of hanging it.
    std::chrono::milliseconds holdAtMost{20000};
    // Hold the answer back this long. On HTTP/2 the other streams go on meanwhile, so later
    // requests can finish first; on HTTP/1.1 the connection waits.
    std::chrono::milliseconds delay{0};
    // End the answer abruptly once the body is sent: on HTTP/2 with RST_STREAM and this error
    // code (with silent, instead of any answer), while the connection's other streams go on; on
    // HTTP/1.1 by closing the connection.
    std::optional<uint32_t> resetCode;
};

// How a ScriptServer talks.
enum class ScriptProtocol {
    https,  // HTTP/1.1 over TLS without ALPN: a server that offers only HTTP/1.1
    http,   // HTTP/1.1 without TLS
    h2,     // HTTP/2 over TLS (ALPN "h2"): every request a stream, many on one connection
};

class ScriptServer {
public:
    using Handler = std::function<ScriptReply(const ScriptRequest&)>;

    // tls: HTTPS with a throw-away CA (caFile()); else plain HTTP.
    explicit ScriptServer(Handler handler, bool tls = true);
    // HTTPS (both modes with a throw-away CA) or plain HTTP. The handler may run on several
    // threads at once: on HTTP/2 every stream's on its own.
    ScriptServer(Handler handler, ScriptProtocol protocol);
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    std::string baseUrl() const;  // "https://localhost:<port>/" (or http)
    int port() const { return port_; }
    const std::string& caFile() const { return ca_; }
    std::vector<ScriptRequest> requests() const;
    long connections() const { return connSerial_.load(); }

private:
    void acceptLoop();
    void serve(long serial, int fd);
    void serveH2(long serial, int fd);
    void record(const ScriptRequest& req);

    Handler handler_;
    ScriptProtocol protocol_;
    bool tls_;
    TempDir certs_;
    std::string ca_;
    void* ctx_ = nullptr;  // SSL_CTX
    int listenFd_ = -1;
    int port_ = 0;
    int stopPipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<long> connSerial_{0};
    mutable std::mutex mu_;
    std::vector<ScriptRequest> requests_;
    std::vector<int> openFds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace varnok::testing
