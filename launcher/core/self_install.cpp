#include <unistd.h>

#include <vector>

#include "core/bundle_check.h"
#include "core/self_update.h"
#include "fs/atomic_write.h"
#include "fs/makedirs.h"
#include "fs/paths.h"
#include "fs/read_bounded.h"
#include "fs/saferoot.h"

namespace varnok::launcher {

namespace {

constexpr const char* kDeclinedFile = "self-install-declined.txt";
constexpr size_t kMaxDeclined = 20;
// Twenty entries of paths and versions stay far below this; anything bigger is not ours.
constexpr size_t kMaxDeclinedBytes = 1 << 20;

// The entries of the marker file; a missing or unreadable file has none.
std::vector<std::string> readDeclined(const std::string& xplatDir) {
    std::vector<std::string> entries;
    auto bytes = readBounded(join(xplatDir, kDeclinedFile), kMaxDeclinedBytes, true);
    if (!bytes || bytes->size() > kMaxDeclinedBytes) return entries;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        if (!line.empty()) entries.emplace_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return entries;
}

// Appends the entry, keeping the newest ones; the file is replaced whole. Failures are ignored:
// at worst the offer comes again next time.
void addDeclined(const std::string& xplatDir, const std::string& entry) {
    std::vector<std::string> entries = readDeclined(xplatDir);
    if (entries.size() > kMaxDeclined - 1) entries.erase(entries.begin(), entries.end() - (kMaxDeclined - 1));
    entries.push_back(entry);
    std::string text;
    for (const auto& e : entries) text += e + "\n";
    auto root = SafeRoot(xplatDir);
    if (!root) return;
    (void)AtomicWrite(*root, join(*root, kDeclinedFile), text);
}

}  // namespace

bool selfInstallCheck(SwapContext& ctx, UI& ui) {
    const Settings& s = ctx.settings;
    if (s.appBundle == s.installTarget) return true;
    // A copy in the user's own Applications folder stays where the user put it.
    const std::string home = s.envValue("HOME");
    if (!home.empty() && s.appBundle.starts_with(home + "/Applications/")) return true;

    const auto existing = bundleInfo(s.installTarget);
    if (existing && existing->identifier == s.bundleID && cmpVersion(existing->version, s.appVersion) >= 0) {
        ctx.log("self-install: " + s.installTarget + " already has " + existing->version + " (this copy " +
                s.appVersion + " at " + s.appBundle + "); running from here");
        return true;
    }
    if (::access(s.installDir.c_str(), W_OK) != 0) {
        ctx.log("self-install: " + s.installDir + " not writable; running from here");
        return true;
    }
    const std::string entry = s.appBundle + "|" + s.appVersion;
    for (const auto& e : readDeclined(s.xplatDir)) {
        if (e == entry) return true;
    }

    auto T = [&](std::string_view key) { return ctx.texts.T(key); };
    const int answer =
        ui.ask(T("mac_install_offer"), {T("btn_install"), T("btn_not_now")}, AlertStyle::informational);
    if (answer == 0) {
        ui.set(T("mac_installing"), std::nullopt, "");
        const Expected<> r =
            prepareSwap(ctx, "install", s.appBundle, s.installTarget, existing ? existing->version : "", s.appVersion);
        if (r) {
            ui.set(T("xplat_done"), 100, "");
            return false;
        }
        ctx.log("self-install failed: " + r.error().text);
        ui.ask(T("mac_install_failed") + " " + r.error().text, {T("btn_continue")}, AlertStyle::warning);
        return true;
    }
    (void)makeDirs(s.xplatDir, 0700);
    addDeclined(s.xplatDir, entry);
    ctx.log("self-install declined for " + entry);
    return true;
}

}  // namespace varnok::launcher
