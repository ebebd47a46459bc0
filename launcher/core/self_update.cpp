#include "core/self_update.h"

#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/protocol.h"
#include "common/strings.h"
#include "core/processes.h"
#include "core/tools.h"
#include "fs/makedirs.h"
#include "fs/paths.h"
#include "fs/saferoot.h"
#include "json_fields.h"

namespace varnok::launcher {

namespace pr = protocol;
namespace fld = protocol::field;

namespace {

// What xplat-check said, as far as the launcher uses it.
struct Offer {
    bool update = false;
    bool required = false;
    bool systemOk = true;
    std::string offered;
    std::string current;
    std::string minSystem;
};

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// What xplat-fetch reported while it ran.
struct Fetched {
    std::string path;
    std::string sha256;
    std::string version;
    std::string error;
    int status = -1;
};

class SelfUpdate {
public:
    SelfUpdate(SwapContext& ctx, UI& ui) : ctx_(ctx), s_(ctx.settings), ui_(ui) {}

    bool run() {
        const Captured check = runCapture(s_.updater, withFeed({"xplat-check", "--state", s_.dataDir, "--platform",
                                                                 "macos", "--lang", s_.lang, "--json"}));
        const nlohmann::json doc = nlohmann::json::parse(check.output, nullptr, false);
        if (check.status != pr::exitOk || !doc.is_object()) {
            ctx_.log("xplat-check exit " + std::to_string(check.status) + " (ignored)");
            return true;
        }
        ctx_.log("xplat: " + std::string(trimAscii(repairedUtf8(check.output))));
        o_.update = boolOr(doc, fld::update, false);
        o_.required = boolOr(doc, fld::required, false);
        o_.systemOk = boolOr(doc, fld::systemOk, true);
        o_.offered = textOr(doc, fld::offered);
        o_.current = textOr(doc, fld::current);
        o_.minSystem = textOr(doc, fld::minSystem);

        if (!o_.update) {
            if (o_.required) {
                ui_.ask(T("xplat_required_manual"), {raw("btn_quit")}, AlertStyle::warning);
                return false;
            }
            return true;
        }
        if (!o_.systemOk) {
            ui_.ask(T("xplat_system_too_old"), {raw(o_.required ? "btn_quit" : "btn_later")}, AlertStyle::warning);
            return goesOn();
        }

        const bool self = selfInstallPossible();
        const std::string offer = T(self ? "xplat_update_available" : "xplat_update_available_mac");
        const std::string question = o_.required ? T("xplat_update_required") + "\n\n" + offer : offer;
        const int answer = ui_.ask(question, {raw(self ? "btn_update_restart" : "btn_download"), secondButton()},
                                   AlertStyle::informational);
        if (answer != 0) return goesOn();

        if (self && !processesInside(ctx_.platform, s_.appBundle, {int(::getpid())}).empty()) {
            ctx_.log("self-update postponed: VarnokQX3 is running from " + s_.appBundle);
            ui_.ask(T("err_game_running"), {raw(o_.required ? "btn_quit" : "btn_continue")}, AlertStyle::warning);
            return goesOn();
        }

        const Download got = download();
        if (!got.ok) {
            fail(got.why, fetchLog());
            return goesOn();
        }
        ui_.set(raw("xplat_downloaded"), 100, "");
        return self ? install(got.file) : openForTheUser(got.file);
    }

private:
    struct Download {
        bool ok = false;
        Fetched file;
        std::string why;
    };

    // A catalogue text with the offer's placeholders filled in.
    std::string T(std::string_view key) const {
        std::string text = ctx_.texts.T(key);
        replaceAll(text, "{new}", o_.offered);
        replaceAll(text, "{old}", o_.current);
        replaceAll(text, "{min}", o_.minSystem);
        return text;
    }
    std::string raw(std::string_view key) const { return ctx_.texts.T(key); }
    std::string secondButton() const { return raw(o_.required ? "btn_quit" : "btn_later"); }
    // After a refusal or failure the launch goes on unless the installed package is unsupported.
    bool goesOn() const { return !o_.required; }

    std::vector<std::string> withFeed(std::vector<std::string> args) const {
        if (auto it = s_.env.find("VARNOK_XPLAT_FEED"); it != s_.env.end()) {
            args.push_back("--feed");
            args.push_back(it->second);
        }
        return args;
    }

    bool selfInstallPossible() const {
        return ::access(parentDir(s_.appBundle).c_str(), W_OK) == 0 && s_.envValue("VARNOK_NO_SELF_UPDATE") != "1";
    }

    std::string downloadDir() const { return join(s_.dataDir, "xplat/download"); }
    static constexpr const char* kFetchLog = "updater-xplat.log";
    std::string fetchLog() const { return join(s_.logsDir, kFetchLog); }

    void fail(const std::string& why, const std::string& logPath) {
        ui_.ask(T("xplat_failed") + " " + why + "\n" + logPath, {secondButton()}, AlertStyle::warning);
    }

    Download download() {
        const std::string downloading = T("xplat_downloading") + " " + o_.offered;
        ui_.set(downloading, 0, "");
        (void)makeDirs(s_.logsDir);
        UniqueFd errLog = freshLogFile(s_.logsDir, kFetchLog);
        const int errFd = errLog.get();

        Fetched f;
        const std::vector<std::string> args = withFeed({"xplat-fetch", "--state", s_.dataDir, "--platform", "macos",
                                                        "--lang", s_.lang, "--json", "--out", downloadDir()});
        const auto started =
            startChild(s_.updater, args, {errFd >= 0 ? ErrorOutput::toFd : ErrorOutput::inherit, errFd});
        if (!started) {
            f.error = started.error().text;
        } else {
            const Child child = *started;
            // The file line comes near the end: reading goes on to the end of the output, or
            // past the updater's own end only for as long as the grace lasts.
            LineReading how;
            how.child = child.pid;
            how.note = [this](std::string_view what) { ctx_.log("xplat-fetch output: " + std::string(what)); };
            forEachLine(child.out, [&](std::string_view line) {
                const nlohmann::json obj = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
                if (!obj.is_object()) return;
                auto type = obj.find(fld::type);
                if (type == obj.end() || !type->is_string()) return;
                if (*type == pr::record::progress) {
                    const double done = numberOr(obj, fld::done, 0);
                    const double total = numberOr(obj, fld::total, 0);
                    std::string detail;
                    if (total > 0) {
                        char buf[96];
                        std::snprintf(buf, sizeof buf, "%.0f / %.0f MB", done / 1000000, total / 1000000);
                        detail = buf;
                    }
                    ui_.set(downloading, numberOr(obj, fld::pct, 0), detail);
                } else if (*type == pr::record::xplatFile) {
                    f.path = textOr(obj, fld::path);
                    f.sha256 = textOr(obj, fld::sha256);
                    f.version = textOr(obj, fld::version);
                } else if (*type == pr::record::error) {
                    f.error = textOr(obj, fld::user);
                }
            }, how);
            ::close(child.out);
            f.status = waitChild(child.pid);
        }
        errLog.reset();
        ctx_.log("xplat-fetch exit " + std::to_string(f.status) + " file=" + f.path);

        // Cleaned first: a ".." element must not lead the file out of the download folder.
        const std::string clean = cleanPath(f.path);
        const bool inside = !f.path.empty() && clean.starts_with(cleanPath(downloadDir()) + "/") &&
                            clean.ends_with(".dmg");
        if (f.status != pr::exitOk || !inside) return {false, f, f.error};
        f.path = clean;
        return {true, f, ""};
    }

    bool openForTheUser(const Fetched& f) {
        if (s_.envValue("VARNOK_TEST_NO_OPEN") == "1") {
            ctx_.log("test: would open " + f.path);
        } else {
            Platform& platform = ctx_.platform;
            platform.post([&platform, path = f.path] { platform.openDocument(path); });
        }
        ui_.ask(T("xplat_mac_opened"), {raw("btn_quit")}, AlertStyle::informational);
        return false;
    }

    bool install(const Fetched& f) {
        ui_.set(raw("xplat_installing"), std::nullopt, "");
        const Expected<> r = installFromDMG(ctx_, f.path, f.sha256, f.version.empty() ? o_.offered : f.version);
        if (r) {
            ui_.set(raw("xplat_done"), 100, "");
            return false;
        }
        ctx_.log("self-update failed before the exchange: " + r.error().text);
        fail(r.error().text, ctx_.log.path());
        return goesOn();
    }

    SwapContext& ctx_;
    const Settings& s_;
    UI& ui_;
    Offer o_;
};

}  // namespace

bool xplatCheck(SwapContext& ctx, UI& ui) {
    return SelfUpdate(ctx, ui).run();
}

}  // namespace varnok::launcher
