// The update engine: the updater's handle on one client folder. It owns the state folder
// ".varnok-patcher", holds the updater lock while it lives, knows the installed release, and runs
// the journalled update transaction, its recovery and the verifications.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/journal.h"
#include "feed/feed.h"
#include "fs/ops.h"
#include "trust/keys.h"
#include "trust/release.h"

namespace varnok {

inline constexpr std::string_view stateDirName = ".varnok-patcher";
inline constexpr std::string_view lockFileName = "update.lock";
inline constexpr std::string_view installedBundleName = "installed.bundle";
inline constexpr std::string_view txnPrefix = "txn-";

// Largest client file the transaction takes over, and the free space kept in reserve.
inline constexpr int64_t maxTakeOverSize = 536870912;
inline constexpr uint64_t freeReserve = 33554432;
// Longest signed bundle kept on disk (installed.bundle, release.bundle).
inline constexpr int64_t maxStoredBundle = 2097152;
// A client folder with more top-level entries is refused by the module check as a whole.
inline constexpr size_t maxTopLevelEntries = 4096;

// Answers whether a game client runs (GameRunning, or a stand-in).
using RunningProbe = std::function<bool()>;
// How long a "no client" answer may stand inside one pass of a transaction over the client files
// (see Engine::reuseClearProbes). A probe reads every process's command line; asked before each
// file it would take most of an update's time on a busy machine.
inline constexpr std::chrono::milliseconds probeReuseWindow{100};
// Progress of a command: stage, client path or "", units done, units in all.
using ReportFn = std::function<void(std::string_view stage, std::string_view msg, int64_t done, int64_t total)>;

// The installed release as read from installed.bundle; no release when none is installed.
struct Installed {
    std::optional<Release> release;
    std::string bytes;  // the signed bundle as stored
};

// How a downloaded file looked when its check passed (device, inode, size, status change time): a
// write, truncation or replacement after the check changes it, and the status change time cannot
// be set back by a program.
struct CheckedStamp {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, ctimeSec = 0, ctimeNsec = 0;
    bool operator==(const CheckedStamp&) const = default;
};

class Engine {
public:
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Full engine: creates the state folder and update.lock and takes the lock ("busy" when
    // another updater holds it).
    friend Result<std::unique_ptr<Engine>> NewEngine(std::string_view dir, const PublicKey& key, Feed* feed,
                                                     RunningProbe probe);
    // Read-only engine for a running game: creates nothing; needs an existing update.lock.
    friend Result<std::unique_ptr<Engine>> NewReadOnlyEngine(std::string_view dir, const PublicKey& key, Feed* feed,
                                                             RunningProbe probe);

    const std::string& root() const { return root_; }
    const std::string& state() const { return state_; }
    bool readOnly() const { return readOnly_; }

    // Releases the lock (closes update.lock). Safe to call twice.
    void Close();

    // Progress callback; does nothing until the caller sets it.
    ReportFn Report = [](std::string_view, std::string_view, int64_t, int64_t) {};
    // Called with the index of each change just installed; an error aborts the transaction.
    std::function<Status(size_t)> afterInstall;
    // Every rename of a client file, by the transaction and by its rollback, goes through ops
    // (systemOps() until set); it must outlive the engine.
    void useOps(Ops& ops) { ops_ = &ops; }

    // Fails with kind game_running when the probe reports a running client.
    Status ensureStopped();
    // Lets ensureStopped answer "no client" without asking the probe while the last "no" is
    // younger than probeReuseWindow, but only inside one install or rollback pass; the first
    // check of each pass asks, and a "client running" answer is never kept. Off until set.
    void reuseClearProbes(bool on) { reuseClear_ = on; }
    // The installed release (verified with the pinned key on every read).
    Result<Installed> cached();
    // Fails with kind close_clients when an update transaction is pending.
    Status readOnlyState();
    // Reads an offered bundle and checks that it may follow the installed release.
    Result<Release> validateNext(std::string_view bytes);

    // One update transaction; returns the release installed afterwards.
    Result<Release> Update();
    // Removes README.txt and PATCHER-UPDATE.txt at the top of the client folder (regular files only).
    void removeRootNotes();

    // Settles every transaction folder left in the state folder.
    Status Recover();
    // Reads and checks journal.json of one transaction folder.
    Result<Journal> readJournal(const std::string& folder);
    // Undoes the changes of a journal that is not applied, from the last to the first.
    Status rollback(const std::string& folder, const Journal& journal);
    // Writes journal.json of a transaction folder atomically.
    Status writeJournal(const std::string& folder, const Journal& journal);

    // What the last Update moved: bytes fetched from the feed, and bytes of changed files taken
    // from the older files the client already had.
    struct Transferred {
        int64_t fetched = 0;
        int64_t reused = 0;
    };
    const Transferred& transferred() const { return transferred_; }

    // Full verification of the installed release (recovers first).
    Result<Release> VerifyInstalled();
    // Read-only verification of the installed release, while a client runs.
    Result<Release> VerifyCachedReadOnly();
    // Read-only check that the client already equals the release the feed offers now.
    Result<Release> VerifyAdditionalClient();
    // The read-only file comparison shared by the two above.
    Status verifyReadOnly(const Release& release);

private:
    Engine(std::string root, std::string state, const PublicKey& key, Feed* feed, RunningProbe probe, int lockFd,
           bool readOnly)
        : root_(std::move(root)),
          state_(std::move(state)),
          key_(key),
          feed_(feed),
          gameRunning_(std::move(probe)),
          lockFd_(lockFd),
          readOnly_(readOnly) {}
    std::string root_;
    std::string state_;
    PublicKey key_;
    Feed* feed_ = nullptr;
    RunningProbe gameRunning_;
    Ops* ops_ = &systemOps();
    int lockFd_ = -1;
    bool readOnly_ = false;
    bool reuseClear_ = false;
    Transferred transferred_;
    bool inPass_ = false;
    std::optional<std::chrono::steady_clock::time_point> clearAt_;  // start of the last "no"

    // Scope of one pass over the client files, for ensureStopped's reuse: a "no" from before the
    // pass does not count inside it, nor one from inside it after it.
    class ProbePass {
    public:
        explicit ProbePass(Engine& e) : e_(e), outer_(e.inPass_) {
            if (!outer_) e_.clearAt_.reset();
            e_.inPass_ = true;
        }
        ~ProbePass() {
            e_.inPass_ = outer_;
            if (!outer_) e_.clearAt_.reset();
        }
        ProbePass(const ProbePass&) = delete;
        ProbePass& operator=(const ProbePass&) = delete;

    private:
        Engine& e_;
        bool outer_;
    };

    std::string installedPath() const;
    // The steps of Update: which files differ, their download into the transaction folder, their
    // installation (reached counts the changes touched), and the mark that the journal is applied.
    // stamps: for each change, how its older file looked before it was read (install compares).
    Result<Journal> examine(const Release& release, std::vector<std::optional<CheckedStamp>>& stamps);
    Status downloadChanges(const std::string& folder, const Release& release, const Journal& journal, int64_t total,
                           std::vector<CheckedStamp>& checked);
    Status installChanges(const std::string& folder, const Journal& journal, const std::vector<CheckedStamp>& checked,
                          const std::vector<std::optional<CheckedStamp>>& oldStamps, size_t& reached);
    Status commit(const std::string& folder, Journal& journal, std::string_view bytes);
    Status abortUpdate(const std::string& folder, Journal& journal, bool journalWritten, UpdErr cause);
};

Result<std::unique_ptr<Engine>> NewEngine(std::string_view dir, const PublicKey& key, Feed* feed, RunningProbe probe);
Result<std::unique_ptr<Engine>> NewReadOnlyEngine(std::string_view dir, const PublicKey& key, Feed* feed,
                                                  RunningProbe probe);

// Every release must carry the DirectX runtime files with class "replace".
Status RequireRuntime(const Release& release);

// Refuses unapproved DLLs, script modules and plug-ins at the top of the client folder (kind
// modules, the entry's name as message). Never removes anything.
Status CheckLocalModules(const std::string& root, const Release& release);

}  // namespace varnok
