#include "core/swap_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <optional>
#include <thread>

#include "core/bundle_check.h"
#include "core/processes.h"
#include "core/swap_plan.h"
#include "core/swap_prepare.h"
#include "fs/atomic_write.h"
#include "fs/paths.h"
#include "fs/dir_handle.h"
#include "fs/saferoot.h"

namespace varnok::launcher {

namespace {

using Clock = std::chrono::steady_clock;

bool present(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool gone(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string orDash(const std::string& version) {
    return version.empty() ? "-" : version;
}

// "180" for 180 s; tests shorten the window and the message stays true.
std::string seconds(std::chrono::milliseconds d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", double(d.count()) / 1000.0);
    return buf;
}

std::string pidList(const std::vector<int>& pids) {
    std::string out = "[";
    for (size_t i = 0; i < pids.size(); ++i) out += (i ? ", " : "") + std::to_string(pids[i]);
    return out + "]";
}

class Helper {
public:
    Helper(DesktopFacts& desktop, const ProcessTable& processes, const Settings& settings, const Log& log,
           const std::string& planPath, const HelperTimings& timings, Ops& ops)
        : desktop_(desktop),
          processes_(processes),
          settings_(settings),
          log_(log),
          planPath_(planPath),
          t_(timings),
          ops_(ops) {}

    int run() {
        auto read = readPlan(planPath_);
        if (!read || read->state != PlanState::staged) {
            say("no staged plan in " + planPath_);
            return kHelperNoPlan;
        }
        plan_ = std::move(*read);
        keepOwnVariables();
        plan_.helper = self_;
        writePlan(plan_, planPath_);

        if (plan_.pid >= 1) {
            std::chrono::milliseconds slept{0};
            while (processes_.isAlive(plan_.pid) && slept < t_.launcherWait) {
                std::this_thread::sleep_for(t_.launcherStep);
                slept += t_.launcherStep;
            }
            if (processes_.isAlive(plan_.pid)) return fail("launcher " + std::to_string(plan_.pid) + " did not quit");
        }

        // Before the exchange the helper itself may run from the target.
        auto inside = insideTarget();
        for (std::chrono::milliseconds slept{0}; !inside.empty() && slept < t_.bundleWait; slept += t_.bundleStep) {
            std::this_thread::sleep_for(t_.bundleStep);
            inside = insideTarget();
        }
        if (!inside.empty()) return fail("still running from " + plan_.target + ": " + pidList(inside));

        if (auto ok = verifyBundle(desktop_, plan_.staged, plan_.to, settings_.bundleID); !ok) {
            return fail("staged copy: " + ok.error().text);
        }

        // The folders of both bundles are opened once; the exchange and a later swap back name
        // entries in exactly these folders, so a folder on the way replaced by a link meanwhile
        // cannot redirect them.
        // A folder that cannot be opened fails the way the move itself would have.
        auto unopened = [&](const UpdErr& e) {
            return fail("exchange failed: rename " + plan_.staged + " " + plan_.target + e.msg.substr(e.msg.rfind(": ")));
        };
        auto stagedDir = DirHandle::open(parentDir(plan_.staged));
        if (!stagedDir) return unopened(stagedDir.error());
        auto targetDir = DirHandle::open(parentDir(plan_.target));
        if (!targetDir) return unopened(targetDir.error());
        dirs_.emplace(Dirs{std::move(*stagedDir), std::move(*targetDir)});
        // Right before the exchange, through the folder it will move: exactly the copy the
        // preparing launcher verified, unchanged.
        if (auto sealed = checkSealed(); !sealed) return fail("staged copy: " + sealed.error().text);
        auto previous = dirs_->target.entry(baseName(plan_.target));
        const bool hadPrevious = previous && *previous;
        // The exchange keeps both names in place at every moment: a crash leaves either bundle
        // installed, never none.
        auto moved = hadPrevious
                         ? ops_.exchange(dirs_->staged, baseName(plan_.staged), dirs_->target, baseName(plan_.target))
                         : ops_.rename(dirs_->staged, baseName(plan_.staged), dirs_->target, baseName(plan_.target));
        if (!moved) return fail("exchange failed: " + moved.error().msg);

        plan_.state = PlanState::swapped;
        writePlan(plan_, planPath_);
        desktop_.registerApp(plan_.target);
        say("exchanged " + orDash(plan_.from) + " -> " + plan_.to + " at " + plan_.target +
            (hadPrevious ? ", previous bundle kept until the new one has started" : ""));
        (void)openApp(desktop_, log_, plan_.target, plan_.env);

        if (auto settled = awaitConfirmation()) return *settled;
        if (!insideTarget().empty()) {
            say("new app still running without confirmation after " + seconds(t_.window) + " s; left in place");
            return kHelperSettled;
        }
        return swapBack(hadPrevious);
    }

private:
    // Ends with the status when the new app settled the plan; nothing when the window ended or
    // the new app counts as not started.
    std::optional<int> awaitConfirmation() {
        const auto start = Clock::now();
        auto lastSeen = start;
        while (Clock::now() - start < t_.window) {
            std::this_thread::sleep_for(t_.poll);
            // A plan that exists but cannot be read counts as still swapped.
            if (auto now = readPlan(planPath_); now && now->state != PlanState::swapped) {
                say("new app reported: " + now->stateText());
                return kHelperSettled;
            }
            if (gone(planPath_)) {
                say("plan settled by the new app");
                return kHelperSettled;
            }
            const bool running = !insideTarget().empty();
            const auto now = Clock::now();
            if (running) {
                lastSeen = now;
            } else if (now - start > t_.startGrace && now - lastSeen > t_.startGrace) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    int swapBack(bool hadPrevious) {
        say("new app " + plan_.to + " did not start");
        auto staged = hadPrevious ? dirs_->staged.entry(baseName(plan_.staged)) : Result<std::optional<struct stat>>{};
        if (!hadPrevious || !staged || !*staged) {
            plan_.state = PlanState::failed;
            plan_.note = "new app did not start, no previous bundle";
            writePlan(plan_, planPath_);
            return kHelperNoPrevious;
        }
        if (auto back = ops_.exchange(dirs_->staged, baseName(plan_.staged), dirs_->target, baseName(plan_.target));
            !back) {
            plan_.state = PlanState::failed;
            plan_.note = "swap back failed: " + back.error().msg;
            writePlan(plan_, planPath_);
            say(plan_.note);
            return kHelperSwapBackFailed;
        }
        plan_.state = PlanState::rolledBack;
        writePlan(plan_, planPath_);
        // The package channel's skip entry: the version that failed is not offered again.
        if (auto folder = SafeRoot(parentDir(planPath_))) {
            (void)AtomicWrite(*folder, join(*folder, "skip-version"), plan_.to + "\n");
        }
        desktop_.registerApp(plan_.target);
        say("previous bundle " + plan_.from + " restored");
        (void)openApp(desktop_, log_, plan_.target, plan_.env);
        return kHelperRolledBack;
    }

    int fail(const std::string& message) {
        say("FAILED before the exchange: " + message + "; installed app unchanged");
        plan_.state = PlanState::failed;
        plan_.note = message;
        writePlan(plan_, planPath_);
        // The app the user had: the installed one, or for a first install the one that ran.
        (void)openApp(desktop_, log_, present(plan_.target) ? plan_.target : plan_.source, plan_.env);
        return kHelperFailedBefore;
    }

    // Only the launcher's own variables go from a plan to an app; anything else (a loader
    // variable, say) is dropped and said.
    void keepOwnVariables() {
        for (auto it = plan_.env.begin(); it != plan_.env.end();) {
            const std::string& name = it->first;
            if (name.starts_with("VARNOK_") && name.find_first_of(std::string("=\0", 2)) == std::string::npos) {
                ++it;
                continue;
            }
            say("dropped " + name + " from the plan's environment: only VARNOK_ variables are handed on");
            it = plan_.env.erase(it);
        }
    }

    // Fails with the reason when the staged copy is not the sealed one.
    Expected<> checkSealed() const {
        if (!plan_.seal) return failure("the plan records no verified copy");
        auto bundle = dirs_->staged.sub(baseName(plan_.staged));
        if (!bundle) return failure(bundle.error());
        auto self = bundle->self();
        if (!self) return failure(self.error());
        if (std::uint64_t(self->st_dev) != plan_.seal->device || std::uint64_t(self->st_ino) != plan_.seal->inode) {
            return failure("not the verified copy (another folder at " + plan_.staged + ")");
        }
        auto digest = bundleDigest(*bundle);
        if (!digest) return failure(digest.error());
        if (*digest != plan_.seal->digest) return failure("changed since it was verified");
        return {};
    }

    std::vector<int> insideTarget() const { return processesInside(processes_, plan_.target, {self_}); }

    void say(const std::string& message) const {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char stamp[48];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &tm);
        const std::string line = std::string(stamp) + " " + message + "\n";
        // One write, so lines of earlier helpers and this one never interleave in the log.
        for (size_t off = 0; off < line.size();) {
            const ssize_t n = ::write(2, line.data() + off, line.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += size_t(n);
        }
        log_("swap helper: " + message);
    }

    DesktopFacts& desktop_;
    const ProcessTable& processes_;
    const Settings& settings_;
    const Log& log_;
    const std::string planPath_;
    const HelperTimings t_;
    Ops& ops_;
    const int self_ = int(::getpid());
    SwapPlan plan_;
    struct Dirs {
        DirHandle staged;
        DirHandle target;
    };
    std::optional<Dirs> dirs_;  // the folders of staged and target, from the exchange on
};

// The swap lock the launcher handed on stays open for the helper's whole life, but the apps and
// tools it starts must not inherit it: a new app holding it could never update itself.
void keepLockFromApps(const std::string& xplatDir) {
    struct stat fd, file;
    if (::fstat(kHelperLockFd, &fd) != 0 || ::lstat(join(xplatDir, kSwapLockName).c_str(), &file) != 0) return;
    if (fd.st_dev == file.st_dev && fd.st_ino == file.st_ino) (void)::fcntl(kHelperLockFd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

int runSwapHelper(DesktopFacts& desktop, const ProcessTable& processes, const Settings& settings, const Log& log,
                  const std::string& planPath, const HelperTimings& timings, Ops& ops) {
    keepLockFromApps(settings.xplatDir);
    return Helper(desktop, processes, settings, log, planPath, timings, ops).run();
}

}  // namespace varnok::launcher
