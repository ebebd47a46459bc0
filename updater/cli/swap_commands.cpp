// xplat-apply, xplat-rollback, xplat-confirm and the repair of an interrupted swap at the start of
// every package-channel command on Linux.
#include "swap_commands.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "xplat/download.h"
#include "xplat/evaluate.h"
#include "xplat/sysver.h"
#include "common/protocol.h"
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
namespace pr = protocol;

namespace {

// The running program is the package folder's own varnok-update.
bool startedFrom(const std::string& pkg) {
    // The comparison is of plain strings. /proc/self/exe comes back with its links resolved, so
    // pkg has to be spelled in the same resolved way to match. A failed look-up counts as "not
    // started from there".
    char buf[PATH_MAX];
    if (::realpath("/proc/self/exe", buf) == nullptr) return false;
    return std::string(buf) == join(pkg, "varnok-update");
}

}  // namespace

// Refusals that need no network come first, then the signed directory, the decision, the download
// and the swap. The download folder is cleared again on each way out that follows a fetch, so a
// failed apply can simply be repeated.
Outcome xplatApply(XplatContext& ctx) {
    const std::string& platform = ctx.flags().platform;
    if (!platform.starts_with("linux")) return errf(Kind::other, "xplat-apply gibt es nur unter Linux");
    auto pkg = PackageDir(ctx.flags().pkgdir);
    if (!pkg) return std::unexpected(pkg.error());
    if (!startedFrom(*pkg)) {
        return errf(Kind::other, "xplat-apply muss vom varnok-update des Paketordners gestartet werden");
    }

    auto rel = ctx.fetchDirectory();
    if (!rel) return std::unexpected(rel.error());
    const std::string system = SystemVersion(platform);
    // No skipped version is handed over: asking for the apply overrides an earlier skip, as in
    // xplatFetch. The release is passed as a null pointer when the directory held none.
    const XplatInfo info = Evaluate(*rel ? &**rel : nullptr, platform, programVersion, system, "", ctx.flags().feed);
    // The **rel further down is reached only past this check, so it rests on Evaluate reporting no
    // update when it was given a null release.
    if (!info.Update) return errf(Kind::other, "kein neueres Paket angeboten");
    // xplat-fetch lets this pass because it only stores a file. Here the new package would take
    // the place of the running one on a system too old for it.
    if (!info.SystemOK) {
        return errf(Kind::other, "System zu alt für Version " + info.Offered + " (braucht glibc " + info.MinSystem +
                                     ", vorhanden " + info.System + ")");
    }

    const DownloadDir dd = applyDownloadDir(*pkg);
    auto file = ctx.fetchPackage(**rel, dd.path, dd.own);
    if (!file) {
        removeOwnEmptyFolder(dd.path);
        return std::unexpected(file.error());
    }
    ctx.zenityStep("xplat_installing", 99);
    // Checked once more through the descriptor the unpacking reads, so nobody can change the
    // file between the check and tar.
    const XplatPackage& entry = (**rel).Platforms.at(platform);
    auto verified = VerifiedPackage::open(*file, entry.Size, entry.SHA256);
    // A failed open is carried into kept instead of being returned at once, so the removals below
    // run on both outcomes. The error leaves the function only after them.
    auto kept = verified ? ApplyLinux(ctx.ops(), ctx.state(), *verified, *pkg, programVersion, info.Offered)
                         : Result<std::string>(std::unexpected(verified.error()));
    // The archive has done its job either way; a later apply downloads afresh.
    removeOwnFile(*file);
    removeOwnEmptyFolder(dd.path);
    if (!kept) return std::unexpected(kept.error());

    if (ctx.flags().zenity) {
        ctx.zenityStep("xplat_done", 100);
    } else {
        // zenity reads progress lines, so this record is for the other modes only. startedFrom has
        // shown that the running program belongs to the package just replaced, which makes
        // programVersion the "from" version.
        ctx.result(JsonObject{{pr::field::type, pr::record::xplatSwapped},
                              {pr::field::from, CoreVersion(programVersion)},
                              {pr::field::to, info.Offered},
                              {pr::field::package, *pkg},
                              {pr::field::kept, *kept}});
    }
    return 0;
}

Outcome xplatRollback(XplatContext& ctx) {
    auto pkg = PackageDir(ctx.flags().pkgdir);
    if (!pkg) return std::unexpected(pkg.error());
    auto aside = RollbackLinux(ctx.ops(), ctx.state(), *pkg);
    if (!aside) return std::unexpected(aside.error());
    ctx.result(JsonObject{
        {pr::field::type, pr::record::xplatRolledBack}, {pr::field::package, *pkg}, {pr::field::aside, *aside}});
    return 0;
}

Outcome xplatConfirm(XplatContext& ctx) {
    if (!ctx.flags().platform.starts_with("linux")) {
        return errf(Kind::other, "xplat-confirm gibt es nur unter Linux");
    }
    auto pkg = PackageDir(ctx.flags().pkgdir);
    if (!pkg) return std::unexpected(pkg.error());
    // programVersion is reported to ConfirmStart as the version that has started. Only a program
    // running out of the package folder itself can vouch for that.
    if (!startedFrom(*pkg)) {
        return errf(Kind::other, "xplat-confirm muss vom varnok-update des Paketordners gestartet werden");
    }
    // The data folder as given: it is judged by identity, through whatever links its spelling holds.
    const ConfirmResult res = ConfirmStart(ctx.ops(), ctx.state(), *pkg, programVersion, ctx.flags().state);
    for (const auto& item : res.removed) {
        ctx.result(JsonObject{{pr::field::type, pr::record::xplatRemoved}, {pr::field::path, item.Path}});
    }
    // Items left in place are reported with their reason but do not make the command fail: the
    // status is still 0.
    for (const auto& item : res.kept) {
        ctx.result(JsonObject{
            {pr::field::type, pr::record::xplatKept}, {pr::field::path, item.Path}, {pr::field::reason, item.Reason}});
    }
    // Comes after the records for the single items, so a reader that sees it has had them all.
    ctx.result(JsonObject{{pr::field::type, pr::record::xplatConfirmed},
                          {pr::field::version, CoreVersion(programVersion)},
                          {pr::field::package, *pkg}});
    return 0;
}

Result<std::string> recoverSwapHook(XplatContext& ctx) { return RecoverSwap(ctx.ops(), ctx.state()); }

}  // namespace varnok
