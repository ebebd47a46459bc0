/*
 * Prepares the exchange of an app bundle and hands it to a helper process. prepareSwap takes the
 * swap lock, closes other instances, copies and verifies the source in a staging folder, and
 * writes the plan file. Only then does spawnSwapHelper start the helper, because the helper is
 * given nothing but the plan's path and the lock's descriptor. A failure along the way removes
 * what was staged, so a staged plan stands for a copy that passed verification. openApp is
 * separate: it launches a bundle with a given environment.
 */
#include "core/swap_prepare.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/spawn.h"
#include "core/bundle_check.h"
#include "core/tools.h"
#include "fs/dir_handle.h"
#include "fs/makedirs.h"
#include "fs/paths.h"

namespace varnok::launcher {

namespace {

constexpr const char* kAnswers = "VARNOK_TEST_ANSWERS";
constexpr const char* kAnswersAfterSwap = "VARNOK_TEST_ANSWERS_AFTER_SWAP";

// The staging folder, fresh and private: whatever an earlier swap left there goes first.
Expected<> freshStage(const DesktopFacts& desktop, const std::string& xplatDir, const SwapPlan& plan) {
    removeStage(desktop, xplatDir, plan);
    if (auto made = makeDirs(plan.stageDir, 0700); !made) return failure(made.error());
    return {};
}

Expected<> stillRunning(const std::string& who, int pid) {
    return failure("another update is still running (" + who + " " + std::to_string(pid) + ")");
}

Result<StagedSeal> sealStaged(const std::string& staged) {
    auto dir = DirHandle::open(staged);
    if (!dir) return std::unexpected(dir.error());
    return sealOf(*dir);
}

std::vector<std::string> environmentEntries(const Environment& env) {
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

}  // namespace

// Keeps only VARNOK_ names, and renames the answers meant for after the swap. From PATH=/bin,
// VARNOK_TEST_ANSWERS=0 and VARNOK_TEST_ANSWERS_AFTER_SWAP=2 the result is VARNOK_TEST_ANSWERS=2
// alone, so the new app does not replay answers meant for this one.
Environment newAppEnvironment(const Environment& env) {
    Environment out;
    for (const auto& [name, value] : env) {
        if (!name.starts_with("VARNOK_") || name == kAnswers || name == kAnswersAfterSwap) continue;
        out[name] = value;
    }
    if (auto it = env.find(kAnswersAfterSwap); it != env.end()) out[kAnswers] = it->second;
    return out;
}

Expected<> prepareSwap(SwapContext& ctx, const std::string& op, const std::string& source, const std::string& target,
                       const std::string& from, const std::string& to) {
    const Settings& s = ctx.settings;
    // Held from before anything is staged until the helper, which inherits it, has ended: a
    // second launcher can neither stage over this swap nor remove it.
    auto lock = SwapLock::tryTake(s.xplatDir);
    if (!lock) return std::unexpected(lock.error());
    const auto old = readPlan(s.swapPlanURL);
    // A confirmed, rolled back or failed plan does not count as live and does not stand in the way
    // of a new swap.
    const bool oldLive = old && (old->state == PlanState::staged || old->state == PlanState::swapped);
    // tryTake has three outcomes: an error, handled above, a lock held elsewhere, which is this
    // case, and a lock now ours. The old plan only serves to name the holder; a pid below 1 means
    // none was recorded.
    if (!*lock) {
        if (oldLive && old->helper >= 1) return stillRunning("helper", old->helper);
        if (oldLive && old->pid >= 1) return stillRunning("launcher", old->pid);
        return failure("another update is still running");
    }
    // Holding the lock is not enough: a helper the live plan names and that is still alive also
    // stops the new swap, before its staging folder could be cleared.
    if (oldLive && old->helper >= 1 && ctx.platform.isAlive(old->helper)) return stillRunning("helper", old->helper);
    // Done before anything is staged, so a failure here has nothing to clean up.
    if (auto closed =
            closeOtherInstances(ctx.platform, ctx.platform, target, s.bundleID, ctx.texts, ctx.log, ctx.closeWaits);
        !closed) {
        return closed;
    }

    SwapPlan plan;
    plan.op = op;
    plan.from = from;
    plan.to = to;
    plan.source = source;
    plan.target = target;
    plan.stageDir = stagingDir(ctx.platform, s.xplatDir, target);
    plan.staged = join(plan.stageDir, "VarnokQX3.app");
    if (auto made = freshStage(ctx.platform, s.xplatDir, plan); !made) return made;

    const Captured copy = runTool(ctx.platform.toolPath("ditto"), {"--noqtn", source, plan.staged});
    // Every failure from here on removes the staging folder. This swap's plan file does not exist
    // until writePlan, so only a failed helper start has to unlink it as well.
    if (copy.status != 0) {
        removeStage(ctx.platform, s.xplatDir, plan);
        return failure("copy failed: " + copy.output);
    }
    (void)runTool(ctx.platform.toolPath("xattr"), {"-dr", "com.apple.quarantine", plan.staged});
    // Runs after the copy and the quarantine removal, so the bundle is judged in the state in
    // which it is then sealed.
    if (auto ok = verifyBundle(ctx.platform, plan.staged, to, s.bundleID); !ok) {
        removeStage(ctx.platform, s.xplatDir, plan);
        return ok;
    }
    // What was verified is recorded; the helper swaps in nothing else.
    auto seal = sealStaged(plan.staged);
    if (!seal) {
        removeStage(ctx.platform, s.xplatDir, plan);
        return failure("staged copy: " + seal.error().msg);
    }
    plan.seal = std::move(*seal);

    // While this pid is alive, settleSwap leaves a staged plan alone. Helper 0 means that none is
    // recorded yet.
    plan.pid = int(::getpid());
    plan.helper = 0;
    plan.state = PlanState::staged;
    plan.env = newAppEnvironment(s.env);
    writePlan(plan, s.swapPlanURL);

    if (auto spawned = spawnSwapHelper(ctx, s.swapPlanURL, (*lock)->fd()); !spawned) {
        removeStage(ctx.platform, s.xplatDir, plan);
        (void)::unlink(s.swapPlanURL.c_str());
        return spawned;
    }
    // An empty from, as when nothing was installed before, is logged as a dash: "self-install: -
    // -> 1.4 staged in ...".
    ctx.log("self-" + op + ": " + (from.empty() ? "-" : from) + " -> " + to + " staged in " + plan.stageDir +
            ", helper started");
    return {};
}

Expected<> spawnSwapHelper(const SwapContext& ctx, const std::string& planFile, int lockFd) {
    const auto notStarted = failure("helper could not be started");
    const std::string exe = ctx.platform.executablePath();
    if (exe.empty()) return notStarted;
    (void)makeDirs(ctx.settings.logsDir);
    // Opened here rather than by name in the child: a link at the log's place is replaced, never
    // written through.
    const UniqueFd helperLog = appendLogFile(ctx.settings.logsDir, "swap-helper.log");
    if (!helperLog) {
        ctx.log("swap helper spawn rc=" + std::to_string(errno) + " pid=0");
        return notStarted;
    }
    // The helper should not depend on its working folder to find the plan. If no absolute path can
    // be made, the path is passed on as it came.
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(planFile, ec);
    const std::string plan = ec ? planFile : absolute.string();

    SpawnOptions so;
    so.out = Stream::descriptor(helperLog.get());
    so.err = Stream::toOutput();
    // A negative lockFd means there is no lock to hand over; the helper is then started without
    // one.
    if (lockFd >= 0) so.keepFds.emplace_back(kHelperLockFd, lockFd);
    // The helper gets the full environment, unlike the new app, whose filtered one travels in the
    // plan.
    so.env = environmentEntries(ctx.settings.env);
    // A session of its own: the helper outlives the launcher and whatever ends its session.
    so.group = SpawnOptions::Group::session;
    std::string why;
    const ChildProcess helper = spawnChild({exe, "--varnok-swap", plan}, so, why);
    // A failed start is logged as pid=0, in the same form as the line written when the helper's
    // log cannot be opened.
    const pid_t pid = std::max(helper.pid(), pid_t(0));
    const int rc = pid > 0 ? 0 : errno;
    ctx.log("swap helper spawn rc=" + std::to_string(rc) + " pid=" + std::to_string(pid));
    if (pid <= 0) return notStarted;
    return {};
}

// Builds one command line: with A=1 in env and /X.app it runs open -n --env A=1 /X.app. The -n
// asks for a new instance even if the app is already running. A failure is both logged and
// returned with the same text.
Expected<> openApp(const DesktopFacts& desktop, const Log& log, const std::string& app, const Environment& env) {
    std::vector<std::string> args{"-n"};
    for (const auto& [name, value] : env) {  // the map keeps names in ascending order
        args.push_back("--env");
        args.push_back(name + "=" + value);
    }
    args.push_back(app);
    const Captured r = runTool(desktop.toolPath("open"), args);
    if (r.status == 0) return {};
    const std::string why = "open " + app + " failed: " + r.output;
    log(why);
    return failure(why);
}

}  // namespace varnok::launcher
