/*
 * Runs the commands that work on one client folder. openClient comes first: it asks whether a
 * client is running, then opens the feed, the key and the engine, read-only if one is. The command
 * functions then use run.engine unchecked, emit one result record and close the engine. An error
 * returns early without a record, leaving the engine to the end of the run.
 */
#include "client_commands.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/protocol.h"
#include "engine/updater_ops.h"
#include "fs/atomic_write.h"
#include "fs/makedirs.h"
#include "fs/saferoot.h"
#include "texts/texts.h"
#include "trust/client_paths.h"
#include "trust/keys.h"

namespace varnok {

namespace pr = protocol;

namespace {

// The checks that end verify and prepare: the runtime files and no foreign module.
Status checkInstalled(const Engine& engine, const Release& release) {
    if (auto st = RequireRuntime(release); !st) return st;
    return CheckLocalModules(engine.root(), release);
}

}  // namespace

// Writes "tr\n" for "tr" and "en\n" for a code outside the catalogue. lstat makes even a dangling
// link at the path count as existing, so it is not written through.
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

Status openClient(ClientRun& run, bool changes) {
    // The probe is kept as well as its answer: the engine receives it, and clientUpdate asks it
    // again later.
    run.probe = [] { return updaterOps().gameRunning(); };
    run.running = run.probe();

    // The folder is created before the engine opens on it, and only for a changing command with no
    // client running.
    if (changes && !run.running) {
        auto abs = absPath(run.opts.root);
        if (!abs) return std::unexpected(abs.error());
        if (auto st = makeDirs(*abs); !st) return st;
    }

    // A change blocked by a running client on a folder that does not exist yet: the folder is
    // not created, and the player is told to close the client, not that the folder is missing.
    if (changes && run.running) {
        auto abs = absPath(run.opts.root);
        struct stat st;
        // Only a folder that surely does not exist ends the run here; after any other lstat error
        // the normal start goes on.
        if (abs && lstat(abs->c_str(), &st) != 0 && errno == ENOENT) {
            return errf(Kind::close_clients, run.word == "update" ? std::string("close clients before updating")
                                                                  : "Clientordner fehlt: " + *abs);
        }
    }

    auto feed = NewHttpFeed(run.opts.feed);
    if (!feed) return std::unexpected(feed.error());
    // The engine gets a plain pointer to this feed, so the feed must exist first and outlive it.
    // ClientRun declares the feed before the engine, which destroys them in the right order.
    run.feed = std::make_unique<HttpFeed>(std::move(*feed));
    auto key = PinnedKey();
    if (!key) return std::unexpected(key.error());
    auto engine = run.running ? NewReadOnlyEngine(run.opts.root, *key, run.feed.get(), run.probe)
                              : NewEngine(run.opts.root, *key, run.feed.get(), run.probe);
    if (!engine) return std::unexpected(engine.error());
    run.engine = std::move(*engine);
    run.engine->reuseClearProbes(true);
    run.engine->useOps(updaterOps());
    // The callback holds a reference to the reporter, which therefore has to outlive the engine.
    run.engine->Report = [&reporter = run.reporter](std::string_view stage, std::string_view msg, int64_t done,
                                                    int64_t total) { reporter.progress(stage, msg, done, total); };
    return {};
}

// Answers from the engine's cached release and runs none of the file checks of verify. With no
// release the record says installed false and omits serial and file count.
Outcome clientStatus(ClientRun& run) {
    auto inst = run.engine->cached();
    if (!inst) return std::unexpected(inst.error());
    JsonObject obj{{pr::field::type, pr::record::status}, {pr::field::installed, inst->release.has_value()}};
    if (inst->release) {
        obj[pr::field::serial] = inst->release->Serial;
        obj[pr::field::files] = static_cast<int64_t>(inst->release->Files.size());
    }
    run.reporter.emit(obj);
    run.engine->Close();
    return pr::exitOk;
}

Outcome clientVerify(ClientRun& run) {
    Engine& engine = *run.engine;
    // With a client running the engine was opened read-only, so the matching read-only check is
    // used.
    auto release = run.running ? engine.VerifyCachedReadOnly() : engine.VerifyInstalled();
    if (!release) return std::unexpected(release.error());
    if (auto st = checkInstalled(engine, *release); !st) return std::unexpected(st.error());
    run.reporter.emit(JsonObject{{pr::field::type, pr::record::ready}, {pr::field::serial, release->Serial}});
    engine.Close();
    return pr::exitOk;
}

Outcome clientUpdate(ClientRun& run) {
    Engine& engine = *run.engine;
    const bool prepare = run.word == "prepare";
    // Asks again only if no client was seen at the start. One seen then keeps the run on the
    // read-only path even if it has closed since, because the engine was opened read-only.
    if (!run.running) run.running = run.probe();
    if (run.running) {
        // `update` ends here, while `prepare` can still succeed without changing anything; its
        // record then carries readOnly true.
        if (!prepare) return errf(Kind::close_clients, "close clients before updating");
        // A second game window may start only on a client that already is the offered release.
        auto release = engine.VerifyAdditionalClient();
        if (!release) return std::unexpected(release.error());
        run.reporter.emit(JsonObject{{pr::field::type, pr::record::ready},
                                     {pr::field::serial, release->Serial},
                                     {pr::field::root, engine.root()},
                                     {pr::field::readOnly, true}});
        engine.Close();
        return pr::exitOk;
    }

    // Comes after the running check, so a blocked run does not write the file, and before the
    // update, which may take long or fail.
    if (!run.opts.lang.empty()) {
        if (auto st = seedLanguage(engine.root(), run.opts.lang); !st) return std::unexpected(st.error());
    }
    // Further time has passed since the probe, so prepare has the engine confirm once more that no
    // client runs before files change.
    if (prepare && !engine.ensureStopped()) return errf(Kind::close_clients, "client appeared before prepare");
    auto release = engine.Update();
    if (!release) return std::unexpected(release.error());
    // An update that patched files says how much it fetched and how much the client already had.
    const auto withSavings = [&](JsonObject obj) {
        // With nothing reused both fields are left out, so a plain full download reports no
        // `fetched` either.
        if (engine.transferred().reused > 0) {
            obj.emplace(pr::field::fetched, engine.transferred().fetched);
            obj.emplace(pr::field::reused, engine.transferred().reused);
        }
        return obj;
    };
    if (!prepare) {
        run.reporter.emit(withSavings({{pr::field::type, pr::record::done}, {pr::field::serial, release->Serial}}));
        engine.Close();
        return pr::exitOk;
    }
    // `update` is finished once Update succeeds; prepare verifies the installed result again, and
    // its `ready` record takes the serial from that second check.
    auto verified = engine.VerifyInstalled();
    if (!verified) return std::unexpected(verified.error());
    if (auto st = checkInstalled(engine, *verified); !st) return std::unexpected(st.error());
    run.reporter.emit(withSavings(
        {{pr::field::type, pr::record::ready}, {pr::field::serial, verified->Serial}, {pr::field::root, engine.root()}}));
    engine.Close();
    return pr::exitOk;
}

}  // namespace varnok
