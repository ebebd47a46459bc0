/*
 * Asks the updater program whether a newer launcher package is offered, puts the offer to the user
 * and carries out the kind of update this installation allows. run() drives everything: one JSON
 * document from xplat-check fills the Offer, which then shapes the dialogs and decides, through
 * goesOn(), whether a refusal or failure ends in goOn or quit. After a yes, a Linux package goes
 * to applyPackage(), while macOS downloads a disk image first and then installs it or opens it for
 * the user. Both routes run the updater through runChannel(), which turns its JSON lines into
 * progress in the window and a Fetched result.
 */
#include "core/self_update.h"

#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/protocol.h"
#include "common/strings.h"
#include "core/download_meter.h"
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
    // True unless the check says otherwise, so an answer without this field does not block an
    // update.
    bool systemOk = true;
    std::string offered;
    std::string current;
    std::string minSystem;
};

// What xplat-fetch reported while it ran.
struct Fetched {
    std::string path;
    std::string sha256;
    std::string version;
    std::string error;
    // Stays -1 when the child could not be started, and is logged as such.
    int status = -1;
};

class SelfUpdate {
public:
    SelfUpdate(SwapContext& ctx, UI& ui) : ctx_(ctx), s_(ctx.settings), ui_(ui) {}

    SelfUpdateOutcome run() {
        const Captured check = runCapture(s_.updater, withFeed({"xplat-check", "--state", s_.dataDir, "--platform",
                                                                 platform(), "--lang", s_.lang, "--json"}));
        // With exceptions off, broken output parses to a discarded value, which is no object. It
        // then takes the same way as a failed check: logged, and the launch goes on.
        const nlohmann::json doc = nlohmann::json::parse(check.output, nullptr, false);
        if (check.status != pr::exitOk || !doc.is_object()) {
            ctx_.log("xplat-check exit " + std::to_string(check.status) + " (ignored)");
            return SelfUpdateOutcome::goOn;
        }
        // Only the logged copy is repaired and trimmed; the parse above worked on the bytes as
        // they came.
        ctx_.log("xplat: " + std::string(trimAscii(repairedUtf8(check.output))));
        o_.update = boolOr(doc, fld::update, false);
        o_.required = boolOr(doc, fld::required, false);
        o_.systemOk = boolOr(doc, fld::systemOk, true);
        o_.offered = textOr(doc, fld::offered);
        o_.current = textOr(doc, fld::current);
        o_.minSystem = textOr(doc, fld::minSystem);

        // No update but still required means there is nothing to install and no way to go on, so
        // the launcher quits whatever the dialog returns.
        if (!o_.update) {
            if (o_.required) {
                ui_.ask(T("xplat_required_manual"), {raw("btn_quit")}, AlertStyle::warning);
                return SelfUpdateOutcome::quit;
            }
            return SelfUpdateOutcome::goOn;
        }
        // An offer this system cannot run is only announced. The single button follows the same
        // flag as goesOn(), so its label matches what happens next.
        if (!o_.systemOk) {
            ui_.ask(T("xplat_system_too_old"), {raw(o_.required ? "btn_quit" : "btn_later")}, AlertStyle::warning);
            return goesOn();
        }

        // Settled once, before the question: the wording, the first button and the route after the
        // download must all agree on it.
        const bool self = selfInstallPossible();
        const std::string offer = T(self ? "xplat_update_available" : "xplat_update_available_mac");
        const std::string question = o_.required ? T("xplat_update_required") + "\n\n" + offer : offer;
        const int answer = ui_.ask(question, {raw(self ? "btn_update_restart" : "btn_download"), secondButton()},
                                   AlertStyle::informational);
        // Answer 0 is the first button, the one that accepts. Any other number counts as a
        // refusal.
        if (answer != 0) return goesOn();
        // Linux leaves here, because xplat-apply does its own downloading and the steps below deal
        // with a disk image.
        if (linuxPackage()) return applyPackage();

        // The launcher's own pid is left out, since it runs from this bundle itself and would
        // otherwise always postpone the update. When the image is only opened for the user, the
        // check is skipped.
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
        // The replacements run one after another: with an offer of 2.1 over 2.0, "{old} to {new}"
        // becomes "{old} to 2.1" and then "2.0 to 2.1".
        std::string text = ctx_.texts.T(key);
        text = replaceAll(text, "{new}", o_.offered);
        text = replaceAll(text, "{old}", o_.current);
        return replaceAll(text, "{min}", o_.minSystem);
    }
    // For button labels and texts that need nothing from the offer.
    std::string raw(std::string_view key) const { return ctx_.texts.T(key); }
    // Reads the same flag as goesOn(), so a button that says quit is followed by quitting.
    std::string secondButton() const { return raw(o_.required ? "btn_quit" : "btn_later"); }
    // After a refusal or failure the launch goes on unless the installed package is unsupported.
    SelfUpdateOutcome goesOn() const { return o_.required ? SelfUpdateOutcome::quit : SelfUpdateOutcome::goOn; }

    // The Linux package replaces its own folder (xplat-apply); the macOS app comes as a disk image.
    bool linuxPackage() const { return !s_.packageDir.empty(); }
    const char* platform() const { return linuxPackage() ? "linux-x86_64" : "macos"; }

    std::vector<std::string> withFeed(std::vector<std::string> args) const {
        std::vector<std::string> feed = s_.feedArgs();
        // Outside a Linux package the variable replaces the configured feed instead of adding a
        // second --feed. In a Linux package it is ignored.
        if (auto it = s_.env.find("VARNOK_XPLAT_FEED"); it != s_.env.end() && !linuxPackage()) feed = {"--feed", it->second};
        args.insert(args.end(), feed.begin(), feed.end());
        return args;
    }

    bool selfInstallPossible() const {
        if (linuxPackage()) return true;
        // Replacing the bundle changes an entry in its parent folder, so write access is asked of
        // the parent, not of the bundle. When this is false, run() offers a plain download
        // instead.
        return ::access(parentDir(s_.appBundle).c_str(), W_OK) == 0 && s_.envValue("VARNOK_NO_SELF_UPDATE") != "1";
    }

    std::string downloadDir() const { return join(s_.dataDir, "xplat/download"); }
    static constexpr const char* kFetchLog = "updater-xplat.log";
    std::string fetchLog() const { return join(s_.logsDir, kFetchLog); }

    // Only tells the user; the caller still has to return goesOn() for the outcome.
    void fail(const std::string& why, const std::string& logPath) {
        ui_.ask(T("xplat_failed") + " " + why + "\n" + logPath, {secondButton()}, AlertStyle::warning);
    }

    // Runs a package-channel command that downloads, its progress in the window under the
    // downloading label; the result record of type `result` fills path, sha256 and version.
    Fetched runChannel(const std::vector<std::string>& args, std::string_view result) {
        const std::string downloading = T("xplat_downloading") + " " + o_.offered;
        ui_.set(downloading, 0, "");
        (void)makeDirs(s_.logsDir);
        // A log that cannot be opened does not stop the update: the descriptor is then negative
        // and the child writes its errors to the launcher's own error output.
        UniqueFd errLog = freshLogFile(s_.logsDir, kFetchLog);
        const int errFd = errLog.get();
        DownloadMeter meter(ctx_.texts);

        Fetched f;
        const auto started =
            startChild(s_.updater, args, {errFd >= 0 ? ErrorOutput::toFd : ErrorOutput::inherit, errFd});
        if (!started) {
            f.error = started.error().text;
        } else {
            const Child child = *started;
            const WatchedChild watch(child.pid);
            // The file line comes near the end: reading goes on to the end of the output, or
            // past the updater's own end only for as long as the grace lasts.
            LineReading how;
            how.child = child.pid;
            how.note = [this](std::string_view what) { ctx_.log("xplat-fetch output: " + std::string(what)); };
            forEachLine(child.out, [&](std::string_view line) {
                // Lines that are not JSON objects, or that have no text type, are skipped, so
                // stray output does not end the reading.
                const nlohmann::json obj = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
                if (!obj.is_object()) return;
                auto type = obj.find(fld::type);
                if (type == obj.end() || !type->is_string()) return;
                if (*type == pr::record::progress) {
                    const std::string detail = meter.detail(numberOr(obj, fld::done, 0), numberOr(obj, fld::total, 0),
                                                            DownloadMeter::Clock::now());
                    ui_.set(downloading, numberOr(obj, fld::pct, 0), detail);
                } else if (*type == result) {
                    // A later record of this type overwrites an earlier one, so the last one
                    // counts.
                    f.path = textOr(obj, fld::path);
                    f.sha256 = textOr(obj, fld::sha256);
                    f.version = textOr(obj, fld::version);
                } else if (*type == pr::record::error) {
                    // This text ends up in the failure dialog, through Download::why or directly
                    // in applyPackage().
                    f.error = textOr(obj, fld::user);
                }
            }, how);
            ::close(child.out);
            // Waited for only after the output is closed. If reading stopped early, a child still
            // writing gets an error instead of blocking on a full pipe while the launcher waits
            // for it.
            f.status = waitChild(child.pid);
        }
        errLog.reset();
        ctx_.log(args.front() + " exit " + std::to_string(f.status) + " file=" + f.path);
        return f;
    }

    Download download() {
        Fetched f = runChannel(withFeed({"xplat-fetch", "--state", s_.dataDir, "--platform", platform(), "--lang",
                                         s_.lang, "--json", "--out", downloadDir()}),
                               pr::record::xplatFile);

        // Cleaned first: a ".." element must not lead the file out of the download folder.
        const std::string clean = cleanPath(f.path);
        // The added slash keeps out sibling folders: for the folder /d/download,
        // /d/download-old/a.dmg is refused, and so is /d/download/../a.dmg, which cleans to
        // /d/a.dmg.
        const bool inside = !f.path.empty() && clean.starts_with(cleanPath(downloadDir()) + "/") &&
                            clean.ends_with(".dmg");
        // A good exit status is not enough; the reported path has to pass as well before the file
        // is used.
        if (f.status != pr::exitOk || !inside) return {false, f, f.error};
        f.path = clean;
        return {true, f, ""};
    }

    // The package's own updater downloads, checks and swaps the package folder; the new package
    // starts in its place.
    SelfUpdateOutcome applyPackage() {
        const Fetched f = runChannel(withFeed({"xplat-apply", "--state", s_.dataDir, "--pkgdir", s_.packageDir,
                                               "--platform", platform(), "--lang", s_.lang, "--json"}),
                                     pr::record::xplatSwapped);
        if (f.status != pr::exitOk) {
            // An updater that failed without sending an error record gets the general text.
            fail(f.error.empty() ? raw("err_other") : f.error, fetchLog());
            return goesOn();
        }
        ui_.set(raw("xplat_done"), 100, "");
        return SelfUpdateOutcome::restart;
    }

    SelfUpdateOutcome openForTheUser(const Fetched& f) {
        if (s_.envValue("VARNOK_TEST_NO_OPEN") == "1") {
            ctx_.log("test: would open " + f.path);
        } else {
            Platform& platform = ctx_.platform;
            // The closure holds a copy of the path and a reference to the platform, not to f or
            // this object, because either may be gone by the time it runs.
            platform.post([&platform, path = f.path] { platform.openDocument(path); });
        }
        ui_.ask(T("xplat_mac_opened"), {raw("btn_quit")}, AlertStyle::informational);
        return SelfUpdateOutcome::quit;
    }

    SelfUpdateOutcome install(const Fetched& f) {
        ui_.set(raw("xplat_installing"), std::nullopt, "");
        // The version reported with the file goes before the offered one; an empty version with an
        // offer of 2.1 is installed as 2.1.
        const Expected<> r = installFromDMG(ctx_, f.path, f.sha256, f.version.empty() ? o_.offered : f.version);
        if (r) {
            ui_.set(raw("xplat_done"), 100, "");
            return SelfUpdateOutcome::quit;  // the helper starts the new app
        }
        ctx_.log("self-update failed before the exchange: " + r.error().text);
        // Points to the launcher's own log rather than the fetch log, since the download had
        // already succeeded.
        fail(r.error().text, ctx_.log.path());
        return goesOn();
    }

    SwapContext& ctx_;
    const Settings& s_;
    UI& ui_;
    // Filled by run() before the first dialog; T(), secondButton(), goesOn() and runChannel() all
    // read it, so calling them earlier would use the defaults above.
    Offer o_;
};

}  // namespace

// A new object for each call, so nothing from one check carries over to the next.
SelfUpdateOutcome xplatCheck(SwapContext& ctx, UI& ui) {
    return SelfUpdate(ctx, ui).run();
}

}  // namespace varnok::launcher
