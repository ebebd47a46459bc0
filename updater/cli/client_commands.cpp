#include "client_commands.h"

#include <sys/stat.h>

#include <cerrno>

#include "fs/makedirs.h"
#include "engine/engine.h"
#include "engine/updater_ops.h"
#include "feed/feed.h"
#include "fs/atomic_write.h"
#include "fs/saferoot.h"
#include "trust/client_paths.h"
#include "texts/texts.h"
#include "trust/keys.h"

namespace varnok {

namespace {

template <class T>
T need(Result<T> r, Reporter& reporter) {
    if (!r) reporter.fail(r.error());
    return std::move(*r);
}

void need(const Status& s, Reporter& reporter) {
    if (!s) reporter.fail(s.error());
}

}  // namespace

bool isClientCommand(const std::string& word) {
    return word == "status" || word == "verify" || word == "update" || word == "prepare";
}

Status seedLanguage(const std::string& root, const std::string& code) {
    bool known = false;
    for (auto l : languages) known = known || l == code;
    auto target = InRoot(root, "config/locale.cfg");
    if (!target) return std::unexpected(target.error());
    struct stat st;
    if (lstat(target->c_str(), &st) == 0) return {};  // the player's choice stays
    if (auto m = makeDirs(root + "/config"); !m) return m;
    // The folder may have been created just now: confine again before writing.
    if (auto c = check(root, *target); !c) return c;
    return AtomicWrite(root, *target, (known ? code : std::string("en")) + "\n");
}

void runClientCommand(const std::string& word, const ClientOptions& opts, Reporter& reporter) {
    UpdaterOps& ops = updaterOps();
    const RunningProbe probe = [&ops] { return ops.gameRunning(); };
    bool running = probe();
    const bool changes = word == "prepare" || word == "update";

    if (changes && !running) {
        auto abs = absPath(opts.root);
        need(abs ? makeDirs(*abs) : Status(std::unexpected(abs.error())), reporter);
    }

    // A change blocked by a running client on a folder that does not exist yet: the folder is
    // not created, and the player is told to close the client, not that the folder is missing.
    if (changes && running) {
        auto abs = absPath(opts.root);
        struct stat st;
        if (abs && lstat(abs->c_str(), &st) != 0 && errno == ENOENT) {
            reporter.fail(UpdErr{Kind::close_clients, word == "update" ? std::string("close clients before updating")
                                                                       : "Clientordner fehlt: " + *abs});
        }
    }

    auto feed = need(NewHttpFeed(opts.feed), reporter);
    const PublicKey key = PinnedKey();
    auto engine = need(running ? NewReadOnlyEngine(opts.root, key, &feed, probe)
                               : NewEngine(opts.root, key, &feed, probe),
                       reporter);
    engine->reuseClearProbes(true);
    engine->useOps(ops);
    engine->Report = [&reporter](std::string_view stage, std::string_view msg, int64_t done, int64_t total) {
        reporter.progress(stage, msg, done, total);
    };

    if (word == "status") {
        auto inst = need(engine->cached(), reporter);
        JsonObject obj{{"type", "status"}, {"installed", inst.release.has_value()}};
        if (inst.release) {
            obj["serial"] = inst.release->Serial;
            obj["files"] = static_cast<int64_t>(inst.release->Files.size());
        }
        reporter.emit(obj);
        engine->Close();
        return;
    }

    if (word == "verify") {
        auto release = need(running ? engine->VerifyCachedReadOnly() : engine->VerifyInstalled(), reporter);
        need(RequireRuntime(release), reporter);
        need(CheckLocalModules(engine->root(), release), reporter);
        reporter.emit(JsonObject{{"type", "ready"}, {"serial", release.Serial}});
        engine->Close();
        return;
    }

    // update and prepare
    if (!running) running = probe();
    if (running) {
        if (word == "update") reporter.fail(UpdErr{Kind::close_clients, "close clients before updating"});
        // A second game window may start only on a client that already is the offered release.
        auto release = need(engine->VerifyAdditionalClient(), reporter);
        reporter.emit(JsonObject{{"type", "ready"},
                                 {"serial", release.Serial},
                                 {"root", engine->root()},
                                 {"readOnly", true}});
        engine->Close();
        return;
    }

    if (!opts.lang.empty()) need(seedLanguage(engine->root(), opts.lang), reporter);
    if (word == "prepare" && !engine->ensureStopped()) {
        reporter.fail(UpdErr{Kind::close_clients, "client appeared before prepare"});
    }
    auto release = need(engine->Update(), reporter);
    if (word == "update") {
        reporter.emit(JsonObject{{"type", "done"}, {"serial", release.Serial}});
        engine->Close();
        return;
    }
    auto verified = need(engine->VerifyInstalled(), reporter);
    need(RequireRuntime(verified), reporter);
    need(CheckLocalModules(engine->root(), verified), reporter);
    reporter.emit(JsonObject{{"type", "ready"}, {"serial", verified.Serial}, {"root", engine->root()}});
    engine->Close();
}

}  // namespace varnok
