// xplat-apply, xplat-rollback, xplat-confirm and the repair of an interrupted swap at the start of
// every package-channel command on Linux.
#include "swap_commands.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "channel/download.h"
#include "channel/evaluate.h"
#include "channel/sysver.h"
#include "common/version.h"
#include "fs/paths.h"
#include "fs/saferoot.h"
#include "pkgswap/backups.h"
#include "pkgswap/names.h"
#include "pkgswap/package_dir.h"
#include "pkgswap/swap.h"
#include "trust/xplat.h"

namespace varnok {

using namespace pkgswap;

namespace {

// The running program is the package folder's own varnok-update.
bool startedFrom(const std::string& pkg) {
    char buf[PATH_MAX];
    if (::realpath("/proc/self/exe", buf) == nullptr) return false;
    return std::string(buf) == join(pkg, "varnok-update");
}

}  // namespace

int xplatApply(XplatContext& ctx) {
    const std::string& platform = ctx.flags().platform;
    if (!platform.starts_with("linux")) return ctx.fail(UpdErr{Kind::other, "xplat-apply gibt es nur unter Linux"});
    auto pkg = PackageDir(ctx.flags().pkgdir);
    if (!pkg) return ctx.fail(pkg.error());
    if (!startedFrom(*pkg)) {
        return ctx.fail(UpdErr{Kind::other, "xplat-apply muss vom varnok-update des Paketordners gestartet werden"});
    }

    auto rel = ctx.fetchDirectory();
    if (!rel) return ctx.fail(rel.error());
    const std::string system = SystemVersion(platform);
    const XplatInfo info = Evaluate(*rel ? &**rel : nullptr, platform, programVersion, system, "", ctx.flags().feed);
    if (!info.Update) return ctx.fail(UpdErr{Kind::other, "kein neueres Paket angeboten"});
    if (!info.SystemOK) {
        return ctx.fail(UpdErr{Kind::other, "System zu alt für Version " + info.Offered + " (braucht glibc " +
                                                info.MinSystem + ", vorhanden " + info.System + ")"});
    }

    const DownloadDir dd = applyDownloadDir(*pkg);
    auto file = ctx.fetchPackage(**rel, dd.path, dd.own);
    if (!file) {
        removeOwnEmptyFolder(dd.path);
        return ctx.fail(file.error());
    }
    ctx.zenityStep("xplat_installing", 99);
    // Checked once more through the descriptor the unpacking reads, so nobody can change the
    // file between the check and tar.
    const XplatPackage& entry = (**rel).Platforms.at(platform);
    auto verified = VerifiedPackage::open(*file, entry.Size, entry.SHA256);
    auto kept = verified ? ApplyLinux(ctx.ops(), ctx.state(), *verified, *pkg, programVersion, info.Offered)
                         : Result<std::string>(std::unexpected(verified.error()));
    // The archive has done its job either way; a later apply downloads afresh.
    removeOwnFile(*file);
    removeOwnEmptyFolder(dd.path);
    if (!kept) return ctx.fail(kept.error());

    if (ctx.flags().zenity) {
        ctx.zenityStep("xplat_done", 100);
    } else {
        ctx.result(JsonObject{{"type", "xplat-swapped"},
                              {"from", CoreVersion(programVersion)},
                              {"to", info.Offered},
                              {"package", *pkg},
                              {"kept", *kept}});
    }
    return 0;
}

int xplatRollback(XplatContext& ctx) {
    auto pkg = PackageDir(ctx.flags().pkgdir);
    if (!pkg) return ctx.fail(pkg.error());
    auto aside = RollbackLinux(ctx.ops(), ctx.state(), *pkg);
    if (!aside) return ctx.fail(aside.error());
    ctx.result(JsonObject{{"type", "xplat-rolledback"}, {"package", *pkg}, {"aside", *aside}});
    return 0;
}

int xplatConfirm(XplatContext& ctx) {
    if (!ctx.flags().platform.starts_with("linux")) {
        return ctx.fail(UpdErr{Kind::other, "xplat-confirm gibt es nur unter Linux"});
    }
    auto pkg = PackageDir(ctx.flags().pkgdir);
    if (!pkg) return ctx.fail(pkg.error());
    if (!startedFrom(*pkg)) {
        return ctx.fail(UpdErr{Kind::other, "xplat-confirm muss vom varnok-update des Paketordners gestartet werden"});
    }
    // The data folder as given: it is judged by identity, through whatever links its spelling holds.
    const ConfirmResult res = ConfirmStart(ctx.ops(), ctx.state(), *pkg, programVersion, ctx.flags().state);
    for (const auto& item : res.removed) ctx.result(JsonObject{{"type", "xplat-removed"}, {"path", item.Path}});
    for (const auto& item : res.kept) {
        ctx.result(JsonObject{{"type", "xplat-kept"}, {"path", item.Path}, {"reason", item.Reason}});
    }
    ctx.result(JsonObject{{"type", "xplat-confirmed"}, {"version", CoreVersion(programVersion)}, {"package", *pkg}});
    return 0;
}

Result<std::string> recoverSwapHook(XplatContext& ctx) { return RecoverSwap(ctx.ops(), ctx.state()); }

}  // namespace varnok
