#include "proc_table.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "common/game_client.h"
#include "fs/read_bounded.h"

namespace varnok::launcher::linux_backend {

namespace {

constexpr size_t kMaxCommandLine = 8 << 20;

std::optional<int> pidName(const char* name) {
    int pid = 0;
    const char* end = name + std::char_traits<char>::length(name);
    auto [p, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || p != end || pid < 1) return std::nullopt;
    return pid;
}

// State letter and parent id from /proc/<pid>/stat. The command name in parentheses may hold
// blanks and parentheses itself, so the fields are read after the last ')'.
bool readStat(int pid, char& state, int& parent) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    return bool(rest >> state >> parent);
}

}  // namespace

bool processAlive(int pid) {
    // kill() with 0 or a negative id would address whole process groups.
    if (pid < 1) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    char state = 0;
    int parent = 0;
    // A process that vanished between the two looks is gone; an unreadable one still exists.
    if (readStat(pid, state, parent)) return state != 'Z' && state != 'X';
    return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

std::vector<int> listPids() {
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
        if (out.size() >= kMaxPids) break;
        if (auto pid = pidName(e->d_name)) out.push_back(*pid);
    }
    ::closedir(d);
    return out;
}

std::vector<int> listChildren(int parentPid) {
    std::vector<int> out;
    if (parentPid < 1) return out;
    for (int pid : listPids()) {
        char state = 0;
        int parent = 0;
        if (readStat(pid, state, parent) && parent == parentPid) out.push_back(pid);
        if (out.size() >= kMaxChildren) break;
    }
    return out;
}

std::optional<std::string> executableOf(int pid) {
    if (pid < 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, size_t(n));
}

std::optional<std::string> commandLineOf(int pid) {
    if (pid < 1) return std::nullopt;
    // The system caps a command line far below this.
    auto bytes = readBounded("/proc/" + std::to_string(pid) + "/cmdline", kMaxCommandLine);
    if (!bytes) return std::nullopt;
    return std::string(psArgsLine(bytes->data(), bytes->size()));
}

std::optional<std::uint64_t> deviceNumber(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::uint64_t(st.st_dev);
}

}  // namespace varnok::launcher::linux_backend
