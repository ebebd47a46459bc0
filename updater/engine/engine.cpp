/*
 * Opens a client folder for the updater and answers what is installed there and whether an offered
 * bundle may follow it. Both ways of opening work out the paths, check them and then take the
 * updater lock, whose descriptor the Engine owns until Close. The full engine creates what is
 * missing; the read-only one demands an existing lock file. cached verifies the stored bundle
 * afresh on each call, and validateNext measures an offer against that result.
 */
#include "engine/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/file_lock.h"
#include "fs/fileinfo.h"
#include "fs/listing.h"
#include "fs/paths.h"
#include "fs/read_bounded.h"
#include "fs/makedirs.h"
#include "fs/saferoot.h"
#include "trust/bundle.h"

namespace varnok {


namespace {

// Paths only; nothing is opened or created yet. For the root /g, lock is
// /g/.varnok-patcher/update.lock.
struct Opened {
    std::string root;
    std::string state;
    std::string lock;
};

Result<Opened> locate(std::string_view dir) {
    auto root = SafeRoot(dir);
    if (!root) return std::unexpected(root.error());
    Opened o;
    o.root = *root;
    o.state = join(o.root, stateDirName);
    o.lock = join(o.state, lockFileName);
    return o;
}

// Opens update.lock and takes the lock; kind busy with busyMsg when another updater holds it.
Result<int> openLocked(const std::string& lock, int flags, std::string_view busyMsg) {
    auto fd = tryLockFile(lock, flags);
    if (!fd) return std::unexpected(fd.error());
    // An empty value inside a successful result means that the lock is held elsewhere; real
    // failures have been returned above.
    if (!*fd) return errf(Kind::busy, std::string(busyMsg));
    // Hands over the bare descriptor. From here the caller must see that it gets closed, which is
    // what gives the lock up.
    return (*fd)->release();
}

}  // namespace

Engine::~Engine() { Close(); }

void Engine::Close() {
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        // Makes a second call do nothing, such as the destructor's after an explicit Close. The
        // old number could by then belong to another open file.
        lockFd_ = -1;
    }
}

Result<std::unique_ptr<Engine>> NewEngine(std::string_view dir, const PublicKey& key, Feed* feed, RunningProbe probe) {
    auto o = locate(dir);
    if (!o) return std::unexpected(o.error());
    // Each path is checked before it is touched: the state folder before makeDirs, the lock path
    // before O_CREAT can make a file there.
    if (auto c = check(o->root, o->state); !c) return std::unexpected(c.error());
    if (auto m = makeDirs(o->state); !m) return std::unexpected(m.error());
    if (auto c = check(o->root, o->lock); !c) return std::unexpected(c.error());

    auto fd = openLocked(o->lock, O_RDWR | O_CREAT, "Ein anderer VarnokQX3-Updater ist bereits geöffnet.");
    if (!fd) return std::unexpected(fd.error());

    return std::unique_ptr<Engine>(
        new Engine(std::move(o->root), std::move(o->state), key, feed, std::move(probe), *fd, false));
}

Result<std::unique_ptr<Engine>> NewReadOnlyEngine(std::string_view dir, const PublicKey& key, Feed* feed,
                                                  RunningProbe probe) {
    auto o = locate(dir);
    if (!o) return std::unexpected(o.error());
    if (auto c = check(o->root, o->lock); !c) return std::unexpected(c.error());
    // A folder never updated cannot be served while a game runs: nothing here may be created.
    const auto st = lookAt(o->lock);
    // lookAt does not follow links, so a link named update.lock is refused as well.
    if (!st || !S_ISREG(st->st_mode)) return errf(Kind::close_clients, "missing existing updater lock");

    auto fd = openLocked(o->lock, O_RDONLY, "updater busy");
    if (!fd) return std::unexpected(fd.error());

    return std::unique_ptr<Engine>(
        new Engine(std::move(o->root), std::move(o->state), key, feed, std::move(probe), *fd, true));
}

std::string Engine::installedPath() const { return join(state_, installedBundleName); }

Status Engine::ensureStopped() {
    const auto now = std::chrono::steady_clock::now();
    // With a "no" from 0 ms, a check at 99 ms is answered from it and one at 100 ms asks the probe
    // again.
    if (reuseClear_ && inPass_ && clearAt_ && now - *clearAt_ < probeReuseWindow) return {};
    clearAt_.reset();
    // An engine without a probe counts as having no client running.
    if (gameRunning_ && gameRunning_()) {
        return errf(Kind::game_running,
                    "Bitte VarnokQX3 vollständig schließen. Während das Spiel läuft, werden keine Dateien geändert.");
    }
    // Aged from before the look began, so the window never stretches past what was seen.
    clearAt_ = now;
    return {};
}

Result<Installed> Engine::cached() {
    const std::string path = installedPath();
    if (auto c = check(root_, path); !c) return std::unexpected(c.error());
    const auto st = lookAt(path);
    // Success without a release means that nothing is installed, so callers must test release
    // before using it.
    if (!st) return Installed{};
    const auto damaged = [] { return errf(Kind::integrity, "Lokaler Releasebeleg ist beschädigt."); };
    if (!S_ISREG(st->st_mode) || st->st_size > maxStoredBundle) return damaged();
    auto bytes = readBounded(path, static_cast<size_t>(maxStoredBundle), true);
    if (!bytes) return std::unexpected(bytes.error());
    // Counts the bytes really read, since the file may have grown after lookAt.
    if (static_cast<int64_t>(bytes->size()) > maxStoredBundle) return damaged();
    auto rel = ReadBundle(*bytes, key_);
    if (!rel) return std::unexpected(rel.error());
    Installed in;
    in.release = std::move(*rel);
    in.bytes = std::move(*bytes);
    return in;
}

Status Engine::readOnlyState() {
    if (auto c = check(root_, state_); !c) return c;
    auto names = listDir(state_);
    if (!names) return std::unexpected(names.error());
    // One name with the prefix is enough, whatever kind of entry it is. This function only reports
    // it; settling it is left to Recover.
    for (const auto& n : *names) {
        if (n.starts_with(txnPrefix)) return errf(Kind::close_clients, "pending update transaction");
    }
    return {};
}

Result<Release> Engine::validateNext(std::string_view bytes) {
    auto next = ReadBundle(bytes, key_);
    if (!next) return std::unexpected(next.error());
    auto inst = cached();
    if (!inst) return std::unexpected(inst.error());
    if (inst->release) {
        const int64_t have = inst->release->Serial;
        // With serial 41 installed, 40 is refused, 42 passes, and 41 passes only if its bytes
        // equal the stored bundle. With nothing installed, a bundle that ReadBundle accepts
        // passes.
        if (next->Serial < have || (next->Serial == have && bytes != inst->bytes)) {
            return errf(Kind::integrity, "Der Server bietet eine ältere oder widersprüchliche Version an.");
        }
    }
    return next;
}

}  // namespace varnok
