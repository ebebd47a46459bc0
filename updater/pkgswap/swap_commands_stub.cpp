// Placeholder until the Linux package swap is built: the program links and says so.
#include "updater/pkgswap/swap_commands.h"

namespace varnok {

namespace {
int notBuilt(XplatContext& ctx) {
    return ctx.fail(UpdErr{Kind::other, ctx.command() + " ist in diesem Build nicht verfügbar"});
}
}  // namespace

int xplatApply(XplatContext& ctx) { return notBuilt(ctx); }
int xplatRollback(XplatContext& ctx) { return notBuilt(ctx); }
int xplatConfirm(XplatContext& ctx) { return notBuilt(ctx); }

Result<std::string> recoverSwapHook(XplatContext&) { return std::string(); }

}  // namespace varnok
