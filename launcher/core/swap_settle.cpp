#include "core/swap_settle.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/strings.h"
#include "core/swap_plan.h"

namespace varnok::launcher {

namespace {

bool isFolder(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string orDash(const std::string& version) {
    return version.empty() ? "-" : version;
}

class Settler {
public:
    Settler(const DesktopFacts& desktop, const ProcessTable& processes, const Settings& settings, const Log& log,
            const Texts& texts)
        : desktop_(desktop), processes_(processes), s_(settings), log_(log), texts_(texts) {}

    Settlement run() {
        auto plan = readPlan(s_.swapPlanURL);
        if (!plan) {
            // A swap being prepared has no plan yet; its staging folder is not left over.
            if (auto lock = ownSwap()) removeLeftovers();
            return out_;
        }
        const SwapPlan& p = *plan;
        if (p.state == PlanState::swapped || p.state == PlanState::confirmed) {
            confirm(p);
        } else if (p.state == PlanState::rolledBack) {
            if (p.target != s_.appBundle || p.from != s_.appVersion) return out_;
            settle(p);
            out_.notice = replaceAll(replaceAll(texts_.T("xplat_start_failed_restored"), "{new}", p.to), "{old}", p.from);
            log_("self-update to " + p.to + " rolled back to " + p.from);
        } else if (p.state == PlanState::failed) {
            // After a failed install the running app is the source.
            if (p.target != s_.appBundle && p.source != s_.appBundle) return out_;
            settle(p);
            out_.notice = texts_.T(p.op == "install" ? "mac_install_failed" : "xplat_failed") + " " + p.note;
            log_("self-" + p.op + " failed earlier: " + p.note);
        } else if (p.state == PlanState::staged) {
            // A living helper or launcher is still working on it.
            if ((p.helper >= 1 && processes_.isAlive(p.helper)) || (p.pid >= 1 && processes_.isAlive(p.pid)))
                return out_;
            auto lock = ownSwap();
            if (!lock) return out_;
            settle(p);
            log_("removed an interrupted self-" + p.op + " (never exchanged)");
        }
        return out_;
    }

private:
    // The new app confirms its own swap; the helper sees the new state and stops waiting.
    void confirm(SwapPlan p) {
        if (p.target != s_.appBundle || p.to != s_.appVersion) return;
        if (auto fail = s_.env.find("VARNOK_TEST_FAIL_START"); fail != s_.env.end() && fail->second == s_.appVersion) {
            out_.failStartForTest = true;
            return;
        }
        p.state = PlanState::confirmed;
        writePlan(p, s_.swapPlanURL);
        settle(p);
        log_("self-" + p.op + " " + orDash(p.from) + " -> " + p.to + " confirmed; previous bundle removed");
    }

    // The swap lock while this app cleans up; none when a living launcher or helper holds it
    // (that swap is not over) or it cannot be taken.
    std::optional<SwapLock> ownSwap() {
        auto lock = SwapLock::tryTake(s_.xplatDir);
        if (!lock) {
            log_("swap lock: " + lock.error().text + "; nothing removed");
            return std::nullopt;
        }
        if (!*lock) log_("another launcher's swap is under way; its staging folder is left alone");
        return std::move(*lock);
    }

    void settle(const SwapPlan& p) {
        removeStage(desktop_, s_.xplatDir, p);
        (void)::unlink(s_.swapPlanURL.c_str());
    }

    void removeLeftovers() {
        for (const std::string* target : {&s_.installTarget, &s_.appBundle}) {
            SwapPlan leftover;
            leftover.target = *target;
            leftover.stageDir = stagingDir(desktop_, s_.xplatDir, *target);
            if (!isFolder(leftover.stageDir)) continue;
            log_("removing leftover staging folder " + leftover.stageDir);
            removeStage(desktop_, s_.xplatDir, leftover);
        }
    }

    const DesktopFacts& desktop_;
    const ProcessTable& processes_;
    const Settings& s_;
    const Log& log_;
    const Texts& texts_;
    Settlement out_;
};

}  // namespace

Settlement settleSwap(const DesktopFacts& desktop, const ProcessTable& processes, const Settings& settings,
                      const Log& log, const Texts& texts) {
    return Settler(desktop, processes, settings, log, texts).run();
}

}  // namespace varnok::launcher
