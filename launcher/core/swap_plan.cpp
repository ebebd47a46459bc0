#include "core/swap_plan.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cmath>
#include <limits>
#include <utility>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "fs/atomic_write.h"
#include "fs/dir_handle.h"
#include "fs/makedirs.h"
#include "fs/paths.h"
#include "fs/read_bounded.h"
#include "fs/saferoot.h"

namespace varnok::launcher {

namespace {

using nlohmann::json;

// A plan is a few hundred bytes; anything near this size was not written by us.
constexpr size_t kMaxPlan = 1 << 20;

bool takeText(const json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// A whole number within 32 bits; 7.0 counts as 7, as for any JSON reader that decodes by value.
bool takeInt32(const json& o, const char* key, std::int32_t& out) {
    auto it = o.find(key);
    if (it == o.end()) return false;
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > std::uint64_t(hi)) return false;
        out = std::int32_t(v);
        return true;
    }
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v < lo || v > hi) return false;
        out = std::int32_t(v);
        return true;
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (!std::isfinite(v) || std::trunc(v) != v || v < lo || v > hi) return false;
        out = std::int32_t(v);
        return true;
    }
    return false;
}

bool takeEnv(const json& o, std::map<std::string, std::string>& out) {
    auto it = o.find("env");
    if (it == o.end() || !it->is_object()) return false;
    for (const auto& [name, value] : it->items()) {
        if (!value.is_string()) return false;
        out[name] = value.get<std::string>();
    }
    return true;
}

bool takeUint64(const json& o, const char* key, std::uint64_t& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}

// The seal's keys come as a group; a plan without any of them has no seal.
bool takeSeal(const json& o, std::optional<StagedSeal>& out) {
    const bool any = o.contains("stagedDevice") || o.contains("stagedInode") || o.contains("stagedDigest");
    if (!any) return true;
    StagedSeal seal;
    if (!takeUint64(o, "stagedDevice", seal.device) || !takeUint64(o, "stagedInode", seal.inode) ||
        !takeText(o, "stagedDigest", seal.digest))
        return false;
    out = std::move(seal);
    return true;
}

}  // namespace

std::optional<SwapPlan> readPlan(const std::string& file) {
    // Never through a link, never waiting on a FIFO or device in the plan's place.
    auto bytes = readBounded(file, kMaxPlan, true);
    if (!bytes || bytes->size() > kMaxPlan) return std::nullopt;
    const json doc = json::parse(*bytes, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    SwapPlan p;
    const bool ok = takeText(doc, "op", p.op) && takeText(doc, "from", p.from) && takeText(doc, "to", p.to) &&
                    takeText(doc, "source", p.source) && takeText(doc, "target", p.target) &&
                    takeText(doc, "staged", p.staged) && takeText(doc, "stageDir", p.stageDir) &&
                    takeInt32(doc, "pid", p.pid) && takeInt32(doc, "helper", p.helper) &&
                    takeText(doc, "state", p.state) && takeText(doc, "note", p.note) &&
                    takeText(doc, "utc", p.utc) && takeEnv(doc, p.env) && takeSeal(doc, p.seal);
    if (!ok) return std::nullopt;
    return p;
}

void writePlan(const SwapPlan& plan, const std::string& file) {
    json doc = {
        {"op", plan.op},         {"from", plan.from},         {"to", plan.to},       {"source", plan.source},
        {"target", plan.target}, {"staged", plan.staged},     {"stageDir", plan.stageDir},
        {"pid", plan.pid},       {"helper", plan.helper},     {"state", plan.state}, {"note", plan.note},
        {"utc", utcNow()},       {"env", json(plan.env)},
    };
    if (plan.seal) {
        doc["stagedDevice"] = plan.seal->device;
        doc["stagedInode"] = plan.seal->inode;
        doc["stagedDigest"] = plan.seal->digest;
    }
    std::string bytes;
    try {
        bytes = doc.dump();
    } catch (const json::exception&) {
        return;  // text that is not UTF-8 cannot be encoded
    }
    const std::string dir = parentDir(file);
    (void)makeDirs(dir, 0700);
    auto root = SafeRoot(dir);
    if (!root) return;
    const std::string path = join(*root, baseName(file));
    if (!AtomicWrite(*root, path, bytes)) return;
    (void)::chmod(path.c_str(), 0600);
}

std::string stagingDir(const Platform& platform, const std::string& xplatDir, const std::string& target) {
    (void)makeDirs(xplatDir, 0700);
    const std::string parent = parentDir(target);
    const auto here = platform.deviceOf(xplatDir);
    const auto there = platform.deviceOf(parent);
    // The staged copy reaches the target by rename, which works only within one file system.
    if (here && there && *here == *there) return join(xplatDir, "mac-swap");
    return join(parent, ".VarnokQX3-swap");
}

void removeStage(const Platform& platform, const std::string& xplatDir, const SwapPlan& plan) {
    // A plan is a file anyone could edit; it never chooses what is removed.
    if (plan.stageDir != stagingDir(platform, xplatDir, plan.target)) return;
    auto dir = DirHandle::open(parentDir(plan.stageDir));
    if (!dir) return;
    (void)dir->removeAll(baseName(plan.stageDir));
}

std::expected<std::optional<SwapLock>, std::string> SwapLock::tryTake(const std::string& xplatDir) {
    (void)makeDirs(xplatDir, 0700);
    const std::string path = join(xplatDir, kSwapLockName);
    // Not through a link and not waiting on a FIFO: only a regular file of ours is a lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(sysErr("open", path, errno).error().msg);
    SwapLock lock(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(sysErr("fstat", path, errno).error().msg);
    if (!S_ISREG(st.st_mode)) return std::unexpected(path + " is not a regular file");
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<SwapLock>();
        return std::unexpected(sysErr("flock", path, errno).error().msg);
    }
    return std::optional<SwapLock>(std::move(lock));
}

SwapLock::SwapLock(SwapLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

SwapLock& SwapLock::operator=(SwapLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

SwapLock::~SwapLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace varnok::launcher
