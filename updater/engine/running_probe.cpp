#include "engine/running_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "common/subprocess.h"

namespace varnok {

namespace {

// Absolute, so no search path chosen by the caller's environment decides what runs.
constexpr const char* systemPs = "/bin/ps";
constexpr const char* systemProc = "/proc";

constexpr std::array<std::string_view, 2> clientNames = {"varnokqx3.exe", "tormel.exe"};
constexpr std::string_view ownMarker = "varnok-update";

bool readWhole(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    close(fd);
    return true;
}

bool clientInLine(std::string line) {
    for (char& c : line)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (std::string_view name : clientNames) {
        size_t at = line.find(name);
        if (at == std::string::npos) continue;
        // Only the first occurrence is judged: glued to a word, it does not count.
        if (at > 0) {
            char before = line[at - 1];
            if (before != '\\' && before != '/' && before != ':' && before != ' ') continue;
        }
        if (line.find(ownMarker) == std::string::npos) return true;
    }
    return false;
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
    DIR* d = opendir(procDir.c_str());
    if (d == nullptr) return std::nullopt;
    std::vector<std::string> files;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string f = procDir + "/" + e->d_name + "/cmdline";
        struct stat st;
        if (lstat(f.c_str(), &st) == 0) files.push_back(std::move(f));
    }
    closedir(d);
    if (files.empty()) return std::nullopt;
    std::sort(files.begin(), files.end());

    std::string listing;
    for (const auto& f : files) {
        std::string cmd;
        if (!readWhole(f, cmd)) continue;
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        listing += cmd;
        listing += '\n';
    }
    return listing;
}

bool clientInListing(std::string_view listing) {
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string_view::npos) end = listing.size();
        if (clientInLine(std::string(listing.substr(start, end - start)))) return true;
        start = end + 1;
    }
    return false;
}

bool gameRunningFrom(const std::string& psPath, const std::string& procDir) {
    auto listing = psListing(psPath);
    if (!listing) listing = procListing(procDir);
    if (!listing) return true;  // cannot look: assume a client runs
    return clientInListing(*listing);
}

bool GameRunning() { return gameRunningFrom(systemPs, systemProc); }

}  // namespace varnok
