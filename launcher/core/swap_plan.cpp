/*
 * Keeps the state of an app exchange in a JSON file that outlives the process writing it, and
 * provides the lock that keeps two holders apart. readPlan() accepts a plan whole or not at all,
 * while writePlan() replaces the file through AtomicWrite and reports no failure to its caller.
 * stagingDir() decides where the staged copy lies, and removeStage() works that out again before
 * it removes anything. SwapLock owns a descriptor with an flock on it and gives it up when
 * destroyed.
 */
#include "core/swap_plan.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <utility>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "fs/atomic_write.h"
#include "fs/dir_handle.h"
#include "fs/makedirs.h"
#include "fs/paths.h"
#include "fs/read_bounded.h"
#include "fs/saferoot.h"
#include "json_fields.h"

namespace varnok::launcher {

namespace {

using nlohmann::json;

// A plan is a few hundred bytes; anything near this size was not written by us.
constexpr size_t kMaxPlan = 1 << 20;

// The plan's readers fill in one field each; a field missing or of another type fails the plan.
template <typename T>
bool take(std::optional<T> field, T& out) {
    // On false, out keeps its old value. The bool result lets readPlan() chain all fields with &&
    // and stop at the first bad one.
    if (!field) return false;
    out = std::move(*field);
    return true;
}

bool takeEnv(const json& o, std::map<std::string, std::string>& out) {
    auto it = o.find("env");
    if (it == o.end() || !it->is_object()) return false;
    for (const auto& [name, value] : it->items()) {
        // Entries before this one are already in out by now; that does no harm, as readPlan()
        // drops the whole plan on false.
        if (!value.is_string()) return false;
        out[name] = value.get<std::string>();
    }
    return true;
}

bool takeState(const json& o, SwapPlan& p) {
    auto text = textField(o, "state");
    if (!text) return false;
    p.state = planStateOf(*text);
    // An unknown word is kept, not refused: "paused" becomes PlanState::other with otherState
    // "paused", and stateText() writes the same word back.
    if (p.state == PlanState::other) p.otherState = std::move(*text);
    return true;
}

// The seal's keys come as a group; a plan without any of them has no seal.
bool takeSeal(const json& o, std::optional<StagedSeal>& out) {
    // One or two of the three keys fail the plan. None at all is valid and leaves out empty; the
    // swap helper then refuses the exchange in checkSealed().
    const bool any = o.contains("stagedDevice") || o.contains("stagedInode") || o.contains("stagedDigest");
    if (!any) return true;
    StagedSeal seal;
    if (!take(uint64Field(o, "stagedDevice"), seal.device) || !take(uint64Field(o, "stagedInode"), seal.inode) ||
        !take(textField(o, "stagedDigest"), seal.digest))
        return false;
    out = std::move(seal);
    return true;
}

}  // namespace

std::string_view planStateText(PlanState state) {
    switch (state) {
        case PlanState::staged: return "staged";
        case PlanState::swapped: return "swapped";
        case PlanState::confirmed: return "confirmed";
        case PlanState::rolledBack: return "rolled-back";
        case PlanState::failed: return "failed";
        // Has no fixed text, hence the empty result; the word itself is in SwapPlan::otherState.
        case PlanState::other: break;
    }
    return {};
}

PlanState planStateOf(std::string_view text) {
    // Searches through planStateText(), so both directions share one set of words. A new state has
    // to be added to this list too, or it reads back as other.
    for (PlanState s :
         {PlanState::staged, PlanState::swapped, PlanState::confirmed, PlanState::rolledBack, PlanState::failed}) {
        if (planStateText(s) == text) return s;
    }
    return PlanState::other;
}

std::string SwapPlan::stateText() const {
    return state == PlanState::other ? otherState : std::string(planStateText(state));
}

// Nothing is returned alike for a file that is missing, unreadable or malformed. A caller that
// must know whether the plan is gone has to look at the path itself, as the swap helper does.
std::optional<SwapPlan> readPlan(const std::string& file) {
    // Never through a link, never waiting on a FIFO or device in the plan's place.
    auto bytes = readBounded(file, kMaxPlan, true);
    if (!bytes || bytes->size() > kMaxPlan) return std::nullopt;
    const json doc = json::parse(*bytes, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    SwapPlan p;
    // Every field but the seal is mandatory, so a field added to this chain makes plans written
    // without it unreadable.
    const bool ok = take(textField(doc, "op"), p.op) && take(textField(doc, "from"), p.from) &&
                    take(textField(doc, "to"), p.to) && take(textField(doc, "source"), p.source) &&
                    take(textField(doc, "target"), p.target) && take(textField(doc, "staged"), p.staged) &&
                    take(textField(doc, "stageDir"), p.stageDir) && take(int32Field(doc, "pid"), p.pid) &&
                    take(int32Field(doc, "helper"), p.helper) && takeState(doc, p) &&
                    take(textField(doc, "note"), p.note) && take(textField(doc, "utc"), p.utc) &&
                    takeEnv(doc, p.env) && takeSeal(doc, p.seal);
    if (!ok) return std::nullopt;
    return p;
}

void writePlan(const SwapPlan& plan, const std::string& file) {
    // The time is taken afresh at each write; the utc value read into a plan is not carried over.
    // An empty env still becomes an object, which takeEnv() insists on.
    json doc = {
        {"op", plan.op},         {"from", plan.from},         {"to", plan.to},       {"source", plan.source},
        {"target", plan.target}, {"staged", plan.staged},     {"stageDir", plan.stageDir},
        {"pid", plan.pid},       {"helper", plan.helper},     {"state", plan.stateText()}, {"note", plan.note},
        {"utc", utcNow()},       {"env", json(plan.env)},
    };
    // All three keys or none, which is what takeSeal() expects.
    if (plan.seal) {
        doc["stagedDevice"] = plan.seal->device;
        doc["stagedInode"] = plan.seal->inode;
        doc["stagedDigest"] = plan.seal->digest;
    }
    std::string bytes;
    try {
        // dump() throws on such text, and returning before the write leaves an earlier plan in the
        // file as it was.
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

std::string stagingDir(const DesktopFacts& desktop, const std::string& xplatDir, const std::string& target) {
    (void)makeDirs(xplatDir, 0700);
    const std::string parent = parentDir(target);
    const auto here = desktop.deviceOf(xplatDir);
    // Both devices must be known and equal. With 5 and 5 the copy is staged in xplatDir; with 5
    // and 9, or when either is unknown, it goes beside the target.
    const auto there = desktop.deviceOf(parent);
    // The staged copy reaches the target by rename, which works only within one file system.
    if (here && there && *here == *there) return join(xplatDir, "mac-swap");
    return join(parent, ".VarnokQX3-swap");
}

// The folder is removed only if stagingDir() gives the same answer as when the plan was made; if
// the devices have changed since, the stage stays where it is.
void removeStage(const DesktopFacts& desktop, const std::string& xplatDir, const SwapPlan& plan) {
    // A plan is a file anyone could edit; it never chooses what is removed.
    if (plan.stageDir != stagingDir(desktop, xplatDir, plan.target)) return;
    auto dir = DirHandle::open(parentDir(plan.stageDir));
    if (!dir) return;
    (void)dir->removeAll(baseName(plan.stageDir));
}

// Three results: the lock, an empty optional when another holder has it, or a failure with its
// reason. Callers have to tell the last two apart.
Expected<std::optional<SwapLock>> SwapLock::tryTake(const std::string& xplatDir) {
    (void)makeDirs(xplatDir, 0700);
    const std::string path = join(xplatDir, kSwapLockName);
    // Not through a link and not waiting on a FIFO: only a regular file of ours is a lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return failure(sysErr("open", path, errno).error());
    // Takes over the descriptor at once, so each return below closes it.
    SwapLock lock(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return failure(sysErr("fstat", path, errno).error());
    if (!S_ISREG(st.st_mode)) return failure(path + " is not a regular file");
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A signal interrupted the call, which says nothing about the lock, so it is tried again.
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<SwapLock>();
        return failure(sysErr("flock", path, errno).error());
    }
    return std::optional<SwapLock>(std::move(lock));
}

// The source is left with -1; otherwise its destructor would close the descriptor now owned here.
SwapLock::SwapLock(SwapLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

SwapLock& SwapLock::operator=(SwapLock&& o) noexcept {
    if (this != &o) {
        // The lock held so far is given up before the new one is taken over. The self check above
        // keeps an object from closing its own descriptor.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

SwapLock::~SwapLock() {
    // An flock belongs to the open file, not to this one descriptor: a child that inherited a
    // copy, like the swap helper, keeps the lock after this close.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace varnok::launcher
