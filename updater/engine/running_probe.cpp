#include "engine/running_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/game_client.h"
#include "common/subprocess.h"

namespace varnok {

namespace {

// Absolute, so no search path chosen by the caller's environment decides what runs.
constexpr const char* systemPs = "/bin/ps";
constexpr const char* systemProc = "/proc";

// Nearly every command line fits; a longer one grows the buffer for the rest of the scan.
constexpr size_t cmdlineBufferSize = 65536;

enum class Scan { unreadable, done, stopped };

// Hands onLine each process's command line the way `ps axww -o args=` prints it: trailing NULs
// dropped, the other NULs and every line feed a blank (ps turns a line feed inside an argument
// into a blank too, so a process is one line either way). onLine returns true to stop the scan.
// One pass over the folder, one read per process into one buffer, nothing allocated per line.
// Unreadable when the folder cannot be listed completely or no command line could be read.
template <typename OnLine>
Scan scanCommandLines(const char* procDir, OnLine&& onLine) {
    DIR* d = opendir(procDir);
    if (d == nullptr) return Scan::unreadable;
    const int dfd = dirfd(d);
    size_t cap = cmdlineBufferSize;
    auto buf = std::make_unique_for_overwrite<char[]>(cap);
    constexpr std::string_view leaf = "/cmdline";
    char rel[sizeof(dirent::d_name) + leaf.size() + 1];
    bool any = false;
    Scan result = Scan::done;
    while (true) {
        errno = 0;
        const dirent* e = readdir(d);
        if (e == nullptr) {
            // A listing cut short could hide a client.
            if (errno != 0) result = Scan::unreadable;
            break;
        }
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const size_t len = strlen(e->d_name);
        memcpy(rel, e->d_name, len);
        memcpy(rel + len, leaf.data(), leaf.size());
        rel[len + leaf.size()] = '\0';
        const int fd = openat(dfd, rel, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;  // gone meanwhile, or not ours to read
        size_t got = 0;
        bool ok = true;
        while (true) {
            const ssize_t n = read(fd, buf.get() + got, cap - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            got += size_t(n);
            // A short read is the end: /proc hands out the whole rest when the buffer has room.
            if (n == 0 || got < cap) break;
            auto bigger = std::make_unique_for_overwrite<char[]>(cap * 2);
            memcpy(bigger.get(), buf.get(), got);
            buf = std::move(bigger);
            cap *= 2;
        }
        close(fd);
        if (!ok) continue;
        any = true;
        if (onLine(psArgsLine(buf.get(), got))) {
            result = Scan::stopped;
            break;
        }
    }
    closedir(d);
    if (result == Scan::done && !any) return Scan::unreadable;
    return result;
}

// Yes or no from the process table; nothing when it cannot be read.
std::optional<bool> clientInTable(const std::string& procDir) {
    switch (scanCommandLines(procDir.c_str(), isClientCommandLine)) {
        case Scan::stopped: return true;
        case Scan::done: return false;
        case Scan::unreadable: break;
    }
    return std::nullopt;
}

// VARNOK_PROBE_STATS set: the process counts its probes and their time, and prints both to
// stderr when it ends (for bench/update-bench), as its statics are destroyed.
struct ProbeStats {
    long count = 0;
    std::chrono::steady_clock::duration spent{};
    ~ProbeStats() {
        std::fprintf(stderr, "varnok-update: running-client probes %ld, %.6f s\n", count,
                     std::chrono::duration<double>(spent).count());
    }
};

ProbeStats* probeStats() {
    static ProbeStats* stats = []() -> ProbeStats* {
        const char* v = std::getenv("VARNOK_PROBE_STATS");
        if (v == nullptr || *v == '\0') return nullptr;
        static ProbeStats s;
        return &s;
    }();
    return stats;
}

}  // namespace

std::optional<std::string> psListing(const std::string& psPath) {
    RunOptions opts;
    opts.captureStderr = true;  // its complaints are not ours to show
    RunResult r = runProgram({psPath, "axww", "-o", "args="}, opts);
    if (!r.ok()) return std::nullopt;
    return std::move(r.out);
}

std::optional<std::string> procListing(const std::string& procDir) {
    std::string listing;
    const Scan s = scanCommandLines(procDir.c_str(), [&listing](std::string_view line) {
        listing += line;
        listing += '\n';
        return false;
    });
    if (s == Scan::unreadable) return std::nullopt;
    return listing;
}

bool clientInListing(std::string_view listing) {
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string_view::npos) end = listing.size();
        if (isClientCommandLine(listing.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

bool gameRunningFrom(const std::string& psPath, const std::string& procDir) {
    if (auto fromTable = clientInTable(procDir)) return *fromTable;
    auto listing = psListing(psPath);
    if (!listing) return true;  // cannot look: assume a client runs
    return clientInListing(*listing);
}

bool GameRunning() {
    ProbeStats* stats = probeStats();
    if (stats == nullptr) return gameRunningFrom(systemPs, systemProc);
    const auto start = std::chrono::steady_clock::now();
    const bool running = gameRunningFrom(systemPs, systemProc);
    stats->spent += std::chrono::steady_clock::now() - start;
    ++stats->count;
    return running;
}

}  // namespace varnok
