// A real nginx serving a folder over HTTPS (HTTP/2) on a free loopback port, for tests.
#pragma once

#include <string>
#include <vector>

#include "tempdir.h"

namespace varnok::testing {

// One request line of the server's access log.
struct AccessEntry {
    long connection = 0;  // serial number of the TCP connection
    long requests = 0;    // how many requests that connection had served, this one included
    std::string request;  // "GET /path HTTP/2.0"
    int status = 0;
    long bytes = 0;  // body bytes sent
};

// Starts scripts/serve-feed on docroot; stops it and removes its run folder on destruction.
// Throws std::runtime_error when the server does not come up.
class Nginx {
public:
    // rate: bytes per second and connection, as nginx writes it ("4m"); empty: no limit.
    explicit Nginx(const std::string& docroot, const std::string& rate = "");
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    const std::string& baseUrl() const { return url_; }  // "https://localhost:<port>/"
    const std::string& caFile() const { return ca_; }    // PEM of the throw-away CA
    std::string accessLog() const { return run_.path() + "/access.log"; }
    // The access log so far. nginx writes a line once it has finished a request, which may be
    // just after the client has its answer: atLeast waits (up to 20 s) for that many lines.
    std::vector<AccessEntry> accessEntries(size_t atLeast = 0) const;

private:
    TempDir run_;
    std::string url_;
    std::string ca_;
};

// Parses access log text written in the server's format.
std::vector<AccessEntry> parseAccessLog(const std::string& text);

}  // namespace varnok::testing
