#include "xplat_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "build_config.h"
#include "common/json_writer.h"
#include "common/options.h"
#include "common/strings.h"
#include "fs/paths.h"
#include "fs/unique_fd.h"
#include "fs/read_bounded.h"
#include "context.h"
#include "channel/download.h"
#include "channel/evaluate.h"
#include "channel/state.h"
#include "channel/sysver.h"
#include "dispatch.h"
#include "common/version.h"
#include "feed/feed.h"
#include "swap_commands.h"
#include "report/output.h"
#include "trust/bundle.h"
#include "trust/keys.h"
#include "trust/xplat.h"

namespace varnok {

namespace {

constexpr std::string_view kRunningOs = VARNOK_RUNNING_OS;

std::string verifiedJson(const XplatRelease& rel) {
    JsonRecord platforms;
    for (const auto& [name, pkg] : rel.Platforms) platforms.raw(name, encodePackage(pkg));
    JsonRecord r;
    r.field("minXplat", std::string_view(rel.MinXplat))
        .raw("platforms", platforms.str())
        .field("serial", JsonScalar(rel.Serial))
        .field("type", "xplat-verified");
    return r.str();
}

int xplatVerify(XplatContext& ctx) {
    if (ctx.args().size() != 1) return usage();
    auto bytes = readBounded(ctx.args()[0], maxXplatBundle);
    if (!bytes) return ctx.fail(bytes.error());
    auto rel = ReadXplatBundle(*bytes, xplatKey());
    if (!rel) return ctx.fail(rel.error());
    ctx.resultJson(verifiedJson(*rel));
    return 0;
}

XplatInfo evaluateNow(XplatContext& ctx, const std::optional<XplatRelease>& rel, std::string_view skipped) {
    const std::string& platform = ctx.flags().platform;
    return Evaluate(rel ? &*rel : nullptr, platform, programVersion, SystemVersion(platform), skipped,
                    ctx.flags().feed);
}

int xplatCheck(XplatContext& ctx) {
    auto rel = ctx.fetchDirectory();
    if (!rel) return ctx.fail(rel.error());
    const XplatInfo info = evaluateNow(ctx, *rel, ctx.state().Skipped());
    ctx.resultJson(xplatInfoJson(info));
    return 0;
}

int xplatFetch(XplatContext& ctx) {
    const DownloadDir dd = DownloadDirFor(ctx.state(), ctx.flags().out, ctx.flags().state);
    auto rel = ctx.fetchDirectory();
    if (!rel) return ctx.fail(rel.error());
    // An explicit fetch ignores skip-version; the system minimum is the installer's business.
    const XplatInfo info = evaluateNow(ctx, *rel, "");
    if (!info.Update) return ctx.fail(UpdErr{Kind::other, "kein neueres Paket angeboten"});
    auto file = ctx.fetchPackage(**rel, dd.path, dd.own);
    if (!file) return ctx.fail(file.error());
    for (const auto& p : PruneOldPackages(dd.path, dd.own, ctx.flags().platform, baseName(*file), programVersion)) {
        ctx.note("varnok-update cleanup: removed older package " + p + "\n");
    }
    if (ctx.flags().zenity) {
        ctx.zenityStep("xplat_downloaded", 100);
    } else {
        ctx.result(JsonObject{{"type", "xplat-file"}, {"path", *file}, {"version", info.Offered}, {"sha256", info.SHA256}});
    }
    return 0;
}

}  // namespace

int xplatMain(std::span<const std::string> args) {
    const std::string command = args[0];
    XplatFlags f;
    f.feed = VARNOK_FEED_URL;
    OptionSet set(command);
    set.text("state", &f.state, "launcher data folder (xplat state lives in <state>/xplat)");
    set.text("platform", &f.platform, "macos | linux-x86_64 | linux-x86_64-multilib");
    set.flag("json", &f.json, "JSON lines on stdout");
    set.flag("zenity", &f.zenity, "zenity --progress lines on stdout");
    set.text("lang", &f.lang, "language of user texts");
    set.text("feed", &f.feed, "feed base URL (signature stays pinned)");
    set.text("out", &f.out, "xplat-fetch: target folder (e.g. ~/Downloads); default <state>/xplat/download");
    set.text("pkgdir", &f.pkgdir, "xplat-apply/-rollback: folder of the installed Linux package");
    std::vector<std::string> rest;
    if (const int st = set.parseOrExit(args.subspan(1), &rest); st >= 0) return st;

    ignoreBrokenPipe(f.json || f.zenity);

    XplatContext ctx(command, std::move(f), std::move(rest));
    if (command == "xplat-verify") return xplatVerify(ctx);

    const std::string& platform = ctx.flags().platform;
    const PlatformInfo* known = findPlatform(platform);
    if (known == nullptr || known->os != kRunningOs) return ctx.fail(UpdErr{Kind::other, "unbekannte Plattform " + goQuote(platform)});

    auto state = NewXplatState(ctx.flags().state);
    if (!state) return ctx.fail(state.error());
    ctx.setState(std::move(*state));

    // The swap commands hold the channel lock to their end; the others only for the repair, and
    // skip it while another command holds the lock: a swap under way looks like one cut off.
    UniqueFd channelLock;
    if (platform.starts_with("linux")) {
        const bool swapCommand = command == "xplat-apply" || command == "xplat-rollback" ||
                                 command == "xplat-confirm" || command == "xplat-recover";
        auto locked = ctx.state().lock();
        if (!locked && swapCommand) return ctx.fail(locked.error());
        auto recovered = locked ? recoverSwapHook(ctx) : Result<std::string>(std::unexpected(locked.error()));
        if (!recovered) {
            if (command == "xplat-apply" || command == "xplat-rollback" || command == "xplat-recover") {
                return ctx.fail(recovered.error());
            }
            ctx.note("varnok-update: other: " + recovered.error().msg + "\n");
        } else if (command == "xplat-recover" && !recovered->empty()) {
            writeOut(1, *recovered + "\n");
        }
        if (locked && swapCommand) channelLock = std::move(*locked);
    }
    if (command == "xplat-recover") return 0;

    auto feed = NewHttpFeed(ctx.flags().feed);
    if (!feed) return ctx.fail(feed.error());
    feed->setUserAgent("VarnokQX3-Xplat/" + CoreVersion(programVersion));
    ctx.setFeed(std::make_shared<HttpFeed>(std::move(*feed)));

    if (command == "xplat-check") return xplatCheck(ctx);
    if (command == "xplat-fetch") return xplatFetch(ctx);
    if (command == "xplat-apply") return xplatApply(ctx);
    if (command == "xplat-rollback") return xplatRollback(ctx);
    if (command == "xplat-confirm") return xplatConfirm(ctx);
    return usage();
}

}  // namespace varnok
