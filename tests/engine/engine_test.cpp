// The engine's handle on a client folder: state folder, updater lock, installed release and the
// anti-rollback rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine_fixture.h"
#include "fs/freespace.h"

namespace varnok {
namespace {

using testing::baseFiles;
using testing::exists;
using testing::makeRelease;
using testing::signRelease;
using testing::TempDir;
using testing::writeFile;

// Opens engines on temporary client folders and checks what they create, what they refuse and with
// which error. An engine holds the updater lock from opening until Close or destruction; a full
// engine creates the lock file, a read-only one needs it to exist. The state tests put files into
// .varnok-patcher behind an open engine's back, which works because cached, validateNext and
// readOnlyState look at the disk on each call. No engine here gets a feed, and most errors are
// compared with their text, so changing a message breaks these tests.
constexpr const char* busyMsg = "Ein anderer VarnokQX3-Updater ist bereits geöffnet.";
// Stands for a bundle of the wrong size or file type; a broken signature has its own message.
constexpr const char* damagedMsg = "Lokaler Releasebeleg ist beschädigt.";

// Throws where a test would assert, because ASSERT macros can't be used in a function that returns
// a value. The caller holds the lock for as long as it keeps the pointer.
std::unique_ptr<Engine> openFull(const std::string& dir) {
    auto e = NewEngine(dir, PinnedKey().value(), nullptr, [] { return false; });
    if (!e) throw std::runtime_error("NewEngine: " + e.error().msg);
    return std::move(*e);
}

TEST(EngineOpen, FullEngineCreatesStateFolderAndEmptyLockFile) {
    TempDir client;
    auto e = openFull(client.path());
    struct stat st;
    // lstat doesn't follow links, so a link to a folder would fail the check below.
    ASSERT_EQ(lstat((client / ".varnok-patcher").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // mkdir takes the umask's bits away from 0755: a umask of 022 leaves 0755, one of 077 leaves
    // 0700. The umask can only be read by setting it, so the lambda sets 0 and puts the old value
    // back at once.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
    ASSERT_EQ(lstat((client / ".varnok-patcher/update.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(e->root(), client.path());
    EXPECT_FALSE(e->readOnly());
}

TEST(EngineOpen, LockExcludesEveryOtherEngineUntilClosed) {
    TempDir client;
    auto first = openFull(client.path());

    // Both engines live in one process, so the lock has to work between two handles of the same
    // process. POSIX record locks, which belong to the process, would let this one through.
    auto full = NewEngine(client.path(), PinnedKey().value(), nullptr, {});
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), (UpdErr{Kind::busy, busyMsg}));

    auto ro = NewReadOnlyEngine(client.path(), PinnedKey().value(), nullptr, {});
    ASSERT_FALSE(ro.has_value());
    EXPECT_EQ(ro.error(), (UpdErr{Kind::busy, "updater busy"}));

    // Close gives up the lock although the object still exists.
    first->Close();
    auto reader = NewReadOnlyEngine(client.path(), PinnedKey().value(), nullptr, {});
    ASSERT_TRUE(reader.has_value()) << reader.error().msg;
    EXPECT_TRUE((*reader)->readOnly());
    // A read-only engine holds the same lock: no update starts while it looks.
    auto blocked = NewEngine(client.path(), PinnedKey().value(), nullptr, {});
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().kind, Kind::busy);
    (*reader).reset();  // destruction releases the lock too
    // The engine made here is a temporary, so its lock is gone again at the end of the statement.
    EXPECT_TRUE(NewEngine(client.path(), PinnedKey().value(), nullptr, {}).has_value());
}

TEST(EngineOpen, ReadOnlyEngineNeedsAnExistingLockFileAndCreatesNothing) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> prepare;
    };
    const Case cases[] = {
        {"never updated", [](const TempDir&) {}},
        {"state folder without lock", [](const TempDir& d) { mkdir((d / ".varnok-patcher").c_str(), 0755); }},
        {"lock is a folder",
         [](const TempDir& d) {
             // A folder at the lock's path counts as a missing lock, not as a different kind of
             // error.
             mkdir((d / ".varnok-patcher").c_str(), 0755);
             mkdir((d / ".varnok-patcher/update.lock").c_str(), 0755);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir client;
        c.prepare(client);
        const auto before = testing::snapshot(client.path());
        // The snapshot skips .varnok-patcher, so whether that folder appeared has to be checked on
        // its own.
        const bool stateBefore = exists(client / ".varnok-patcher");
        auto e = NewReadOnlyEngine(client.path(), PinnedKey().value(), nullptr, {});
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error(), (UpdErr{Kind::close_clients, "missing existing updater lock"}));
        EXPECT_EQ(testing::snapshot(client.path()), before);
        EXPECT_EQ(exists(client / ".varnok-patcher"), stateBefore);
    }
}

TEST(EngineOpen, LinkedStateFolderOrMissingRootIsRefused) {
    TempDir client, elsewhere;
    ASSERT_EQ(symlink(elsewhere.path().c_str(), (client / ".varnok-patcher").c_str()), 0);
    auto linked = NewEngine(client.path(), PinnedKey().value(), nullptr, {});
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().kind, Kind::integrity);
    // If the link had been followed, the lock file would have been created in the other folder.
    EXPECT_FALSE(exists(elsewhere / "update.lock"));

    // A full engine creates its state folder but never the client root, so a mistyped path can't
    // turn into a new client.
    auto missing = NewEngine(client / "nope", PinnedKey().value(), nullptr, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(exists(client / "nope"));
}

TEST(EngineState, CachedReadsOnlyASignedRegularFileWithinTheLimit) {
    TempDir client;
    auto e = openFull(client.path());
    const std::string path = client / ".varnok-patcher/installed.bundle";

    // A missing bundle is a normal result with an empty release, not an error: this is the state
    // before the first update.
    auto none = e->cached();
    ASSERT_TRUE(none.has_value()) << none.error().msg;
    EXPECT_FALSE(none->release.has_value());

    const std::string bundle = signRelease(makeRelease(57, baseFiles("a")));
    writeFile(path, bundle);
    auto got = e->cached();
    ASSERT_TRUE(got.has_value()) << got.error().msg;
    ASSERT_TRUE(got->release.has_value());
    EXPECT_EQ(got->release->Serial, 57);
    // The bytes come back exactly as stored, next to the decoded release.
    EXPECT_EQ(got->bytes, bundle);

    struct Case {
        const char* name;
        std::function<void()> damage;
        UpdErr want;
    };
    // The cases run in this order on one path, and each clears away what the one before left: the
    // folder replaces the file, then the file replaces the folder. The limit is 2 MiB, 2097152
    // bytes. The oversized file isn't signed either, yet it gets the message for damage, so the
    // size is checked before the signature.
    const Case cases[] = {
        {"one byte over the limit", [&] { writeFile(path, std::string(2097153, 'x')); }, {Kind::integrity, damagedMsg}},
        {"a folder",
         [&] {
             ::unlink(path.c_str());
             mkdir(path.c_str(), 0755);
         },
         {Kind::integrity, damagedMsg}},
        {"signature broken",
         [&] {
             rmdir(path.c_str());
             std::string b = bundle;
             // One flipped bit leaves size and file type as they were, so the signature check has
             // to catch it.
             b[20] ^= 1;
             writeFile(path, b);
         },
         {Kind::integrity, "Die Update-Signatur ist ungültig. Es wurde nichts installiert."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        auto r = e->cached();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.want);
    }

    // A link in its place is refused by confinement, never followed.
    TempDir other;
    // The link's target is a correctly signed bundle, so reading through the link would succeed;
    // only the link itself can cause the refusal.
    writeFile(other / "installed.bundle", bundle);
    ::unlink(path.c_str());
    ASSERT_EQ(symlink((other / "installed.bundle").c_str(), path.c_str()), 0);
    auto linked = e->cached();
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().kind, Kind::integrity);
}

TEST(EngineState, ValidateNextRefusesOlderOrContradictingOffers) {
    TempDir client;
    auto e = openFull(client.path());
    const std::string installed = signRelease(makeRelease(10, baseFiles("a")));

    // Nothing installed: any correctly signed release is accepted.
    auto first = e->validateNext(installed);
    ASSERT_TRUE(first.has_value()) << first.error().msg;
    EXPECT_EQ(first->Serial, 10);

    // From here on serial 10 is installed and offers are measured against it.
    writeFile(client / ".varnok-patcher/installed.bundle", installed);
    const UpdErr refused{Kind::integrity, "Der Server bietet eine ältere oder widersprüchliche Version an."};
    struct Case {
        const char* name;
        std::string offered;
        std::optional<UpdErr> want;
    };
    // With serial 10 installed, 11 passes and 9 is refused even though its signature is good. An
    // equal serial passes only for the same release: serial 10 with other files would give one
    // number two meanings.
    const Case cases[] = {
        {"the very same bundle", installed, std::nullopt},
        {"higher serial", signRelease(makeRelease(11, baseFiles("b"))), std::nullopt},
        {"same serial, other files", signRelease(makeRelease(10, baseFiles("b"))), refused},
        {"lower serial, correctly signed", signRelease(makeRelease(9, baseFiles("a"))), refused},
        {"bad signature", [&] { std::string b = installed; b[30] ^= 1; return b; }(),
         UpdErr{Kind::integrity, "Die Update-Signatur ist ungültig. Es wurde nichts installiert."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = e->validateNext(c.offered);
        if (c.want) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.want);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().msg;
        }
    }
}

TEST(EngineState, ReadOnlyStateFailsOnAnyPendingTransactionEntry) {
    TempDir client;
    auto e = openFull(client.path());
    ASSERT_TRUE(e->readOnlyState().has_value());
    // A leftover from writing the bundle isn't a transaction, so the state still reads as clean of
    // pending work.
    writeFile(client / ".varnok-patcher/installed.bundle.new-0123", "x");
    EXPECT_TRUE(e->readOnlyState().has_value());

    // Even a name recovery would refuse counts as pending.
    ASSERT_EQ(mkdir((client / ".varnok-patcher/txn-x").c_str(), 0755), 0);
    // This is a full engine, so the check belongs to the call and not to the way the engine was
    // opened.
    auto r = e->readOnlyState();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (UpdErr{Kind::close_clients, "pending update transaction"}));
}

TEST(EngineState, EnsureStoppedAsksTheProbeEveryTime) {
    TempDir client;
    testing::Probe probe;
    auto e = NewEngine(client.path(), PinnedKey().value(), nullptr, probe.fn());
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE((*e)->ensureStopped().has_value());
    // The probe shares its counters with the copy inside the engine. One question has been asked,
    // so the threshold becomes 2 and the next question is answered with yes.
    probe.startGameNow();
    auto r = (*e)->ensureStopped();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (UpdErr{Kind::game_running, "Bitte VarnokQX3 vollständig schließen. Während das Spiel "
                                                     "läuft, werden keine Dateien geändert."}));
    // Two calls for two checks: opening the engine asks nothing, and the first answer isn't
    // remembered.
    EXPECT_EQ(*probe.calls, 2);
}

TEST(NeedFree, RefusesWhenTheFileSystemHasTooLittleAndPassesWhenUnmeasurable) {
    TempDir dir;
    EXPECT_TRUE(needFree(dir.path(), 1).has_value());
    // 2^62 bytes are far more than a real disk has free. The message counts in units of 1048576
    // bytes, so it names 2^42, or 4398046511104 MB.
    auto r = needFree(dir.path(), uint64_t{1} << 62);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              (UpdErr{Kind::disk, "Nicht genug freier Speicherplatz (" + std::to_string((uint64_t{1} << 62) / 1048576) +
                                      " MB nötig)."}));
    // Free space can't be measured for a path that doesn't exist. That counts as enough, so an
    // unknown value alone doesn't stop an update.
    EXPECT_TRUE(needFree(dir / "no/such/folder", uint64_t{1} << 62).has_value());
}

}  // namespace
}  // namespace varnok
