// A TCP relay that holds every byte for a fixed time in each direction, so that a loopback
// server looks as far away as a real one: with 40 ms each way, every round trip takes 80 ms.
// Usage: delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS [COUNT_FILE]   (both on 127.0.0.1; runs until killed)
// The bandwidth limit is not its job: tc limits the link the relay writes to.
// With COUNT_FILE it counts the payload bytes it has written each way and writes
// "TO_CLIENT TO_SERVER OPEN_CONNECTIONS" there at start and on every SIGUSR1 (replaced whole, so a
// reader never sees half a line): a benchmark takes the difference around a run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from one side, released to the other once due. An empty chunk is the sender's end.
struct Chunk {
    Clock::time_point due;
    std::string bytes;
    size_t sent = 0;
};

// One direction of one connection.
struct Pipe {
    int from = -1;
    int to = -1;
    std::deque<Chunk> queue;
    size_t queued = 0;
    bool readEnded = false;
    bool writeEnded = false;
    uint64_t* written = nullptr;  // the direction's total over all connections
};

struct Conn {
    Pipe up;    // client to server
    Pipe down;  // server to client
    bool dead = false;
};

// Enough to keep a fast link busy for a long delay; beyond it the relay stops reading, as a
// full router queue would.
constexpr size_t kMaxQueued = 32u << 20;
constexpr size_t kReadBytes = 65536;

std::chrono::milliseconds delay;
uint64_t toClient = 0;
uint64_t toServer = 0;
volatile sig_atomic_t countAsked = 0;

void askCount(int) { countAsked = 1; }

void writeCount(const std::string& path, size_t open) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << toClient << ' ' << toServer << ' ' << open << '\n';
        if (!out.flush()) {
            std::perror("delay_proxy: count file");
            return;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) std::perror("delay_proxy: count file");
}

void nonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    nonBlocking(fd);
    return fd;
}

// Reads what the sending side has; false when the connection is broken.
bool pump(Pipe& p) {
    while (!p.readEnded && p.queued < kMaxQueued) {
        std::string buf(kReadBytes, '\0');
        const ssize_t n = read(p.from, buf.data(), buf.size());
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        buf.resize(static_cast<size_t>(n));
        if (n == 0) p.readEnded = true;
        p.queued += buf.size();
        p.queue.push_back(Chunk{Clock::now() + delay, std::move(buf)});
    }
    return true;
}

// Writes whatever is due; false when the connection is broken.
bool drain(Pipe& p) {
    const auto now = Clock::now();
    while (!p.queue.empty() && p.queue.front().due <= now) {
        Chunk& c = p.queue.front();
        if (c.bytes.empty()) {
            shutdown(p.to, SHUT_WR);
            p.writeEnded = true;
            p.queue.pop_front();
            continue;
        }
        const ssize_t n = write(p.to, c.bytes.data() + c.sent, c.bytes.size() - c.sent);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.sent += static_cast<size_t>(n);
        *p.written += static_cast<uint64_t>(n);
        if (c.sent < c.bytes.size()) return true;
        p.queued -= c.bytes.size();
        p.queue.pop_front();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS [COUNT_FILE]\n");
        return 2;
    }
    const int listenPort = std::atoi(argv[1]);
    const int targetPort = std::atoi(argv[2]);
    delay = std::chrono::milliseconds(std::atoi(argv[3]));
    const std::string countFile = argc == 5 ? argv[4] : "";

    // A peer that has gone away must end its connection, not the relay.
    signal(SIGPIPE, SIG_IGN);
    if (!countFile.empty()) {
        struct sigaction sa {};
        sa.sa_handler = askCount;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, nullptr);
    }

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(listenPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 64) != 0) {
        std::perror("delay_proxy: listen");
        return 1;
    }
    nonBlocking(ls);

    std::vector<std::unique_ptr<Conn>> conns;
    // The first count also tells the caller that the relay listens.
    if (!countFile.empty()) writeCount(countFile, 0);
    for (;;) {
        // Sleep until the next chunk is due, or briefly when sockets may be writable again.
        int timeoutMs = 50;
        const auto now = Clock::now();
        for (const auto& c : conns) {
            for (const Pipe* p : {&c->up, &c->down}) {
                if (p->queue.empty()) continue;
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(p->queue.front().due - now).count();
                timeoutMs = std::min<int>(timeoutMs, static_cast<int>(std::max<long long>(wait, 0)));
            }
        }
        std::vector<pollfd> fds;
        fds.push_back({ls, POLLIN, 0});
        for (const auto& c : conns) {
            for (const Pipe* p : {&c->up, &c->down}) {
                short ev = 0;
                if (!p->readEnded && p->queued < kMaxQueued) ev |= POLLIN;
                if (!p->queue.empty() && p->queue.front().due <= now) ev |= POLLOUT;
                fds.push_back({p->from, static_cast<short>(ev & POLLIN), 0});
                fds.push_back({p->to, static_cast<short>(ev & POLLOUT), 0});
            }
        }
        poll(fds.data(), fds.size(), timeoutMs);

        if (fds[0].revents & POLLIN) {
            for (;;) {
                int cfd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (cfd < 0) break;
                setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                int sfd = connectTo(targetPort);
                if (sfd < 0) {
                    close(cfd);
                    continue;
                }
                auto c = std::make_unique<Conn>();
                c->up.from = cfd;
                c->up.to = sfd;
                c->up.written = &toServer;
                c->down.from = sfd;
                c->down.to = cfd;
                c->down.written = &toClient;
                conns.push_back(std::move(c));
            }
        }
        for (auto& c : conns) {
            for (Pipe* p : {&c->up, &c->down}) {
                if (!pump(*p) || !drain(*p)) c->dead = true;
            }
            if (c->up.writeEnded && c->down.writeEnded) c->dead = true;
        }
        for (auto it = conns.begin(); it != conns.end();) {
            if ((*it)->dead) {
                close((*it)->up.from);
                close((*it)->up.to);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
        if (countAsked) {
            countAsked = 0;
            if (!countFile.empty()) writeCount(countFile, conns.size());
        }
    }
}
