/*
 * Runs the start that the package-channel commands share, and the commands that check, fetch and
 * verify packages. openXplat fills the context in a fixed order: platform check, channel state,
 * repair of a cut-off swap, feed. What a command may use depends on its XplatStart, so xplatCheck
 * and xplatFetch need both state and feed, while xplatVerify works from one file alone. Check and
 * fetch take the release directory through the context and leave the decision about an update to
 * Evaluate.
 */
#include "xplat_cmd.h"

#include <memory>

#include "build_config.h"
#include "xplat/download.h"
#include "xplat/evaluate.h"
#include "xplat/state.h"
#include "xplat/sysver.h"
#include "common/json_writer.h"
#include "common/protocol.h"
#include "common/strings.h"
#include "common/version.h"
#include "feed/feed.h"
#include "fs/paths.h"
#include "fs/read_bounded.h"
#include "swap_commands.h"
#include "trust/bundle.h"
#include "trust/keys.h"
#include "trust/xplat.h"

namespace varnok {

namespace pr = protocol;

namespace {

// Set by the build. openXplat compares it with the platform's os, so a build for one system
// refuses the platform names of another.
constexpr std::string_view kRunningOs = VARNOK_RUNNING_OS;

// Each package is already encoded as JSON, so it goes in raw; written as an ordinary field it
// would end up as a quoted string.
std::string verifiedJson(const XplatRelease& rel) {
    JsonRecord platforms;
    for (const auto& [name, pkg] : rel.Platforms) platforms.raw(name, encodePackage(pkg));
    JsonRecord r;
    r.field(pr::field::minXplat, std::string_view(rel.MinXplat))
        .raw(pr::field::platforms, platforms.str())
        .field(pr::field::serial, JsonScalar(rel.Serial))
        .field(pr::field::type, pr::record::xplatVerified);
    return r.str();
}

// Check and fetch differ only in skipped: the check passes the version stored in the channel
// state, the fetch passes none.
XplatInfo evaluateNow(XplatContext& ctx, const std::optional<XplatRelease>& rel, std::string_view skipped) {
    const std::string& platform = ctx.flags().platform;
    return Evaluate(rel ? &*rel : nullptr, platform, programVersion, SystemVersion(platform), skipped,
                    ctx.flags().feed);
}

}  // namespace

Status openXplat(XplatContext& ctx, const XplatStart& start) {
    if (start.state) {
        const std::string& platform = ctx.flags().platform;
        const PlatformInfo* known = findPlatform(platform);
        // An unknown name and a known name for another system end in the same error, before the
        // state folder is opened.
        if (known == nullptr || known->os != kRunningOs) {
            return errf(Kind::other, "unbekannte Plattform " + goQuote(platform));
        }

        auto state = NewXplatState(ctx.flags().state);
        if (!state) return std::unexpected(state.error());
        ctx.setState(std::move(*state));

        if (platform.starts_with("linux")) {
            // The swap commands hold the channel lock to their end; the others only for the
            // repair, and skip it while another command holds the lock: a swap under way looks
            // like one cut off.
            auto locked = ctx.state().lock();
            // A command that must keep the lock ends here, before the repair and whatever
            // recoveryFatal says.
            if (!locked && start.holdsLock) return std::unexpected(locked.error());
            // A lock that was not taken becomes the repair's error, so the branches below treat
            // both alike. Example: xplat-check runs during an xplat-apply. The lock fails,
            // holdsLock and recoveryFatal are both false, a note is written, and the check goes on
            // to the feed.
            auto recovered = locked ? recoverSwapHook(ctx) : Result<std::string>(std::unexpected(locked.error()));
            if (recovered) {
                ctx.setRecovered(std::move(*recovered));
            } else if (start.recoveryFatal) {
                return std::unexpected(recovered.error());
            } else {
                ctx.note("varnok-update: other: " + recovered.error().msg + "\n");
            }
            // Moved into the context, the lock lasts beyond this block. Otherwise it ends here
            // with the local variable, once the repair is done.
            if (locked && start.holdsLock) ctx.holdLock(std::move(*locked));
        }
    }
    if (start.feed) {
        auto feed = NewHttpFeed(ctx.flags().feed);
        if (!feed) return std::unexpected(feed.error());
        feed->setUserAgent("VarnokQX3-Xplat/" + CoreVersion(programVersion));
        ctx.setFeed(std::make_shared<HttpFeed>(std::move(*feed)));
    }
    return {};
}

Outcome xplatVerify(XplatContext& ctx) {
    // args() holds what option parsing left over. No file, or more than one, leads to the usage
    // text.
    if (ctx.args().size() != 1) return pr::exitUsage;
    auto bytes = readBounded(ctx.args()[0], maxXplatBundle);
    if (!bytes) return std::unexpected(bytes.error());
    auto key = xplatKey();
    if (!key) return std::unexpected(key.error());
    auto rel = ReadXplatBundle(*bytes, *key);
    if (!rel) return std::unexpected(rel.error());
    ctx.resultJson(verifiedJson(*rel));
    return pr::exitOk;
}

Outcome xplatCheck(XplatContext& ctx) {
    auto rel = ctx.fetchDirectory();
    if (!rel) return std::unexpected(rel.error());
    // A directory without a release is no error. The status is 0 with or without an offer, so a
    // caller has to read the JSON to learn the answer.
    const XplatInfo info = evaluateNow(ctx, *rel, ctx.state().Skipped());
    ctx.resultJson(xplatInfoJson(info));
    return pr::exitOk;
}

Outcome xplatFetch(XplatContext& ctx) {
    const DownloadDir dd = DownloadDirFor(ctx.state(), ctx.flags().out, ctx.flags().state);
    auto rel = ctx.fetchDirectory();
    if (!rel) return std::unexpected(rel.error());
    // An explicit fetch ignores skip-version; the system minimum is the installer's business.
    const XplatInfo info = evaluateNow(ctx, *rel, "");
    // Also guards the **rel below, which needs a release to be present.
    if (!info.Update) return errf(Kind::other, "kein neueres Paket angeboten");
    auto file = ctx.fetchPackage(**rel, dd.path, dd.own);
    if (!file) return std::unexpected(file.error());
    // Reached only after fetchPackage has succeeded, so a failed download does not set off this
    // clean-up.
    for (const auto& p : PruneOldPackages(dd.path, dd.own, ctx.flags().platform, baseName(*file), programVersion)) {
        ctx.note("varnok-update cleanup: removed older package " + p + "\n");
    }
    if (ctx.flags().zenity) {
        ctx.zenityStep("xplat_downloaded", 100);
    } else {
        ctx.result(JsonObject{{pr::field::type, pr::record::xplatFile},
                              {pr::field::path, *file},
                              {pr::field::version, info.Offered},
                              {pr::field::sha256, info.SHA256}});
    }
    return pr::exitOk;
}

// The repair itself ran in the common start; a message about it is a plain line on stdout.
Outcome xplatRecover(XplatContext& ctx) {
    if (!ctx.recovered().empty()) ctx.reporter().say(ctx.recovered() + "\n");
    return pr::exitOk;
}

}  // namespace varnok
