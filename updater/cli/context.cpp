/*
 * Carries out the two network steps of the package commands: fetching the release directory and
 * fetching a package of it. Both use feed_ unchecked, so setFeed must have been called before.
 */
#include "context.h"

#include "feed/feed.h"
#include "trust/bundle.h"
#include "trust/keys.h"

namespace varnok {

XplatContext::XplatContext(std::string command, XplatFlags flags, std::vector<std::string> args, Reporter& reporter)
    : command_(std::move(command)), flags_(std::move(flags)), args_(std::move(args)), reporter_(reporter) {}

Result<std::optional<XplatRelease>> XplatContext::fetchDirectory() {
    auto bytes = feed_->Bytes("xplat/xplat.bundle", int64_t(maxXplatBundle));
    if (!bytes) return std::unexpected(bytes.error());
    // No bytes without an error means the server has no directory; callers get an empty optional,
    // distinct from a failure.
    if (!*bytes) return std::optional<XplatRelease>();
    auto key = xplatKey();
    if (!key) return std::unexpected(key.error());
    // The raw bytes go to the state with the key; only a release it accepts leaves this function.
    auto rel = state_.AcceptNext(**bytes, *key);
    if (!rel) return std::unexpected(rel.error());
    return std::optional<XplatRelease>(std::move(*rel));
}

Result<std::string> XplatContext::fetchPackage(const XplatRelease& rel, const std::string& dir, bool own) {
    return FetchPackageTo(
        *feed_, rel, flags_.platform, dir, own,
        [this](int64_t done, int64_t total) { reporter_.packageProgress(done, total); },
        [this](std::string_view line) { note(line); });
}

}  // namespace varnok
