// What the common start of every package-channel command hands to the command itself: the parsed
// flags, the opened channel state, the feed, and the output routines of the chosen mode.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "channel/state.h"
#include "engine/updater_ops.h"

namespace varnok {

class HttpFeed;  // updater/feed/feed.h

struct XplatFlags {
    std::string state;               // launcher data folder
    std::string platform = "macos";  // macos | linux-x86_64 | linux-x86_64-multilib
    bool json = false;
    bool zenity = false;
    std::string lang = "en";
    std::string feed;    // feed base URL; the build's default when not given
    std::string out;     // xplat-fetch target folder
    std::string pkgdir;  // folder of the installed Linux package
};

// Download progress: bytes received so far, signed size.
using ByteProgress = std::function<void(int64_t done, int64_t total)>;

class XplatContext {
public:
    XplatContext(std::string command, XplatFlags flags, std::vector<std::string> args, int outFd = 1,
                 int errFd = 2);
    XplatContext(const XplatContext&) = delete;
    XplatContext& operator=(const XplatContext&) = delete;

    const std::string& command() const { return command_; }
    const XplatFlags& flags() const { return flags_; }
    const std::vector<std::string>& args() const { return args_; }  // positional arguments

    // The channel state, opened by the common start before any command runs.
    XplatState& state() { return state_; }
    // What the package swap does to the machine.
    UpdaterOps& ops() { return updaterOps(); }
    void setState(XplatState s) { state_ = std::move(s); }

    // The HTTPS feed (User-Agent "VarnokQX3-Xplat/<core version>"), created by the common start
    // before xplat-check/-fetch/-apply/-rollback/-confirm run. Not available to the recovery hook.
    HttpFeed& feed() { return *feed_; }
    void setFeed(std::shared_ptr<HttpFeed> f) { feed_ = std::move(f); }

    // Fetches xplat/xplat.bundle and accepts it (roll-back protection); nothing when the server
    // has no directory (404).
    Result<std::optional<XplatRelease>> fetchDirectory();

    // Downloads the platform's package of rel into dir (own: a folder the program manages), with
    // the mode's download progress under the xplat_downloading label. Returns the verified file.
    Result<std::string> fetchPackage(const XplatRelease& rel, const std::string& dir, bool own);

    // The progress routine of the mode (zenity: every changed whole percent; json: at most every
    // 200 ms; plain: nothing).
    ByteProgress progress();

    // The catalogue text of a key in the --lang language (the key itself when unknown).
    std::string text(std::string_view key) const;

    // "# <text of key>\n<pct>\n" on stdout, only with --zenity.
    void zenityStep(std::string_view key, int pct);

    // A result object as one JSON line, unless --zenity is set. Keys sorted.
    void result(const JsonObject& obj);
    // A result record already in JSON form (declared key order), unless --zenity is set.
    void resultJson(std::string_view json);

    // A line on the error output, as given (the caller adds the line feed).
    void note(std::string_view line);

    // The error routine: zenity "# <user text>", the stderr line, the JSON error object with
    // --json (not with --zenity). Returns the exit code, kind + 1.
    int fail(const UpdErr& e);

private:
    std::string command_;
    XplatFlags flags_;
    std::vector<std::string> args_;
    int out_, err_;
    XplatState state_;
    std::shared_ptr<HttpFeed> feed_;
    int lastPct_ = -1;
    int64_t lastProgressNs_ = 0;
    bool progressed_ = false;
};

}  // namespace varnok
