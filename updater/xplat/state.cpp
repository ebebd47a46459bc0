/*
 * Keeps the channel's accepted directory, skipped version and lock in one confined folder.
 * NewXplatState resolves and prepares that folder; afterwards reads and locking check the
 * confinement again, and writes pass the root to AtomicWrite. Accepted verifies the stored bytes
 * on each call, and AcceptNext builds on it to compare old with new before writing. None of these
 * methods takes the lock by itself.
 */
#include "xplat/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/strings.h"
#include "fs/read_bounded.h"
#include "fs/atomic_write.h"
#include "fs/file_lock.h"
#include "fs/privatedir.h"
#include "fs/saferoot.h"
#include "trust/bundle.h"

namespace varnok {

namespace {

// The launcher's own data folder is tightened when it is found more open than 0700.
constexpr const char* kLauncherDataName = "VarnokQX3";

}  // namespace

Result<XplatState> NewXplatState(const std::string& stateDir) {
    if (stateDir.empty()) return errf(Kind::other, "Datenordner fehlt (--state)");
    auto root = SafeRoot(stateDir);
    if (!root) return std::unexpected(root.error());
    std::string dir = *root + "/xplat";
    // The confinement check precedes the calls that change permissions or create the folder, so a
    // refused path leaves both undone.
    if (auto st = check(*root, dir); !st) return std::unexpected(st.error());
    // Works on the path as given, not on the resolved root, and is skipped without an error when
    // no absolute path can be formed.
    if (auto given = absPath(stateDir)) tightenOwnDir(*given, kLauncherDataName);
    if (auto st = ensurePrivateDir(dir); !st) return std::unexpected(st.error());
    return XplatState(*root, std::move(dir));
}

Result<std::optional<std::string>> XplatState::readSmall(std::string_view name, int64_t limit) const {
    // The folder is confined; the entry itself is judged below (a link is no regular file).
    if (auto st = check(root_, dir_); !st) return std::unexpected(st.error());
    const std::string p = path(name);
    struct stat info;
    if (lstat(p.c_str(), &info) != 0) return std::optional<std::string>();
    if (!S_ISREG(info.st_mode)) return errf(Kind::integrity, std::string(name) + " ist keine normale Datei");
    // A file of exactly limit bytes is still accepted: with kSkipLimit, 64 bytes pass and 65 do
    // not. Testing here avoids reading an oversized file at all.
    if (info.st_size > limit) return errf(Kind::integrity, std::string(name) + " ist beschädigt");

    // O_NOFOLLOW: an entry swapped for a link since the lstat is not followed.
    auto data = readBounded(p, static_cast<size_t>(limit), true);
    if (!data) return std::unexpected(data.error());
    // It grew since the lstat: as damaged as one that was too big from the start.
    if (data->size() > static_cast<size_t>(limit)) return errf(Kind::integrity, std::string(name) + " ist beschädigt");
    return std::optional<std::string>(std::move(*data));
}

Status XplatState::write(std::string_view name, std::string_view bytes) const {
    return AtomicWrite(root_, path(name), bytes);
}

Result<AcceptedDirectory> XplatState::Accepted(const PublicKey& key) const {
    auto raw = readSmall("accepted.bundle", int64_t(maxXplatBundle));
    if (!raw) return std::unexpected(raw.error());
    // No stored file is the normal state before the first acceptance and gives an empty result,
    // not an error.
    if (!*raw) return AcceptedDirectory{};
    auto rel = ReadXplatBundle(**raw, key);
    // Whatever kind of error the bundle reader returns, it is reported as integrity, since the
    // bytes come from the local store.
    if (!rel) return errf(Kind::integrity, "gespeichertes Paketverzeichnis ist ungültig: " + rel.error().msg);
    return AcceptedDirectory{std::move(*rel), std::move(**raw)};
}

Result<XplatRelease> XplatState::AcceptNext(std::string_view raw, const PublicKey& key) const {
    auto next = ReadXplatBundle(raw, key);
    if (!next) return std::unexpected(next.error());
    auto prev = Accepted(key);
    // A damaged stored directory stops the acceptance. Treating it as absent would lose the serial
    // that the new one has to be measured against.
    if (!prev) return std::unexpected(prev.error());
    if (prev->release) {
        const int64_t had = prev->release->Serial;
        // With serial 7 accepted, 6 is refused, 8 passes, and 7 passes only with identical bytes.
        if (had > next->Serial || (had == next->Serial && prev->raw != raw)) {
            return errf(Kind::integrity, "Der Server bietet ein älteres oder widersprüchliches Paketverzeichnis an (" +
                                             std::to_string(next->Serial) + " < " + std::to_string(had) + ").");
        }
    }
    // The same directory again is not rewritten.
    if (!prev->release || prev->raw != raw) {
        // The raw bytes are stored, not the parsed release, so that Accepted can verify them again
        // and the next call can compare byte for byte.
        if (auto w = write("accepted.bundle", raw); !w) return std::unexpected(w.error());
    }
    return std::move(*next);
}

std::string XplatState::Skipped() const {
    auto got = readSmall("skip-version", kSkipLimit);
    if (!got || !*got) return {};
    std::string v(trimAscii(**got));
    // Surrounding white space is tolerated, so "1.4.0" followed by a line feed still counts.
    // Unreadable or malformed content means nothing is skipped, and the update is simply offered
    // again.
    return isTripleVersion(v) ? v : std::string();
}

Result<UniqueFd> XplatState::lock() const {
    if (auto st = check(root_, dir_); !st) return std::unexpected(st.error());
    const std::string p = path(kLockFile);
    auto fd = tryLockFile(p, O_RDWR | O_CREAT, 0600);
    if (!fd) return std::unexpected(fd.error());
    // The outer result reports a failed attempt; an empty inner value means the lock is held
    // elsewhere, which becomes kind busy.
    if (!*fd) {
        return errf(Kind::busy, "Ein anderer VarnokQX3-Updater arbeitet bereits am Paket (" + p + " ist gesperrt); nichts verändert");
    }
    // Ownership of the descriptor moves to the caller, who must keep it for as long as the lock is
    // needed.
    return std::move(**fd);
}

}  // namespace varnok
