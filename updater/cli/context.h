// What the common start of every package-channel command hands to the command itself: the parsed
// flags, the opened channel state, the feed, and the reporter of the chosen mode.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xplat/download.h"
#include "xplat/state.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "engine/updater_ops.h"
#include "fs/unique_fd.h"
#include "report/output.h"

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

class XplatContext {
public:
    XplatContext(std::string command, XplatFlags flags, std::vector<std::string> args, Reporter& reporter);
    XplatContext(const XplatContext&) = delete;
    XplatContext& operator=(const XplatContext&) = delete;

    const std::string& command() const { return command_; }
    const XplatFlags& flags() const { return flags_; }
    const std::vector<std::string>& args() const { return args_; }  // positional arguments
    Reporter& reporter() { return reporter_; }

    // The channel state, opened by the common start before any command runs.
    XplatState& state() { return state_; }
    // What the package swap does to the machine.
    UpdaterOps& ops() { return updaterOps(); }
    void setState(XplatState s) { state_ = std::move(s); }

    // What the repair of an interrupted swap at the common start reported (Linux; empty when
    // there was nothing to repair).
    const std::string& recovered() const { return recovered_; }
    void setRecovered(std::string line) { recovered_ = std::move(line); }

    // The channel lock, kept until the command ends.
    void holdLock(UniqueFd lock) { lock_ = std::move(lock); }

    // The HTTPS feed (User-Agent "VarnokQX3-Xplat/<core version>"), created by the common start
    // for the commands that need one. Not available to the recovery hook.
    HttpFeed& feed() { return *feed_; }
    void setFeed(std::shared_ptr<HttpFeed> f) { feed_ = std::move(f); }

    // Fetches xplat/xplat.bundle and accepts it (roll-back protection); nothing when the server
    // has no directory (404).
    Result<std::optional<XplatRelease>> fetchDirectory();

    // Downloads the platform's package of rel into dir (own: a folder the program manages), with
    // the reporter's package progress. Returns the verified file.
    Result<std::string> fetchPackage(const XplatRelease& rel, const std::string& dir, bool own);

    // Shorthands for the reporter.
    void zenityStep(std::string_view key, int pct) { reporter_.zenityStep(key, pct); }
    void result(const JsonObject& obj) { reporter_.emit(obj); }
    void resultJson(std::string_view json) { reporter_.emitRecord(json); }
    void note(std::string_view line) { reporter_.note(line); }

private:
    std::string command_;
    XplatFlags flags_;
    std::vector<std::string> args_;
    Reporter& reporter_;
    XplatState state_;
    std::string recovered_;
    std::shared_ptr<HttpFeed> feed_;
    UniqueFd lock_;
};

}  // namespace varnok
