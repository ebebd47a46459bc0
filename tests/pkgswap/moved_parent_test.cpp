// The folder holding the package is replaced by a link to a copy of it right before a swap's
// first move: the moves happen in the folder the swap opened and checked, and the copy behind
// the link stays exactly as it was.
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "swap_fixture.h"
#include "pkgswap/backups.h"

namespace varnok {
namespace {

using namespace varnok::testing;

TEST(SwapInOpenedFolder, AFolderReplacedByALinkBeforeTheMoveDoesNotRedirectIt) {
    struct Case {
        const char* name;
        bool exchange;  // the system exchange is used, else the two-rename road
        // Everything up to the step under test; the redirect comes at its first move.
        std::function<void(SwapFixture&)> before;
        std::function<Result<std::string>(SwapFixture&)> step;
        std::string atPackage;  // which package lies at the package's name in the moved folder
        std::string error;      // "" when the step succeeds, else its message starts with it
        int atRename = 1;       // on the two-rename road: the rename that finds the link
    };
    const auto apply = [](SwapFixture& f) { return f.apply(); };
    const auto rollback = [](SwapFixture& f) { return RollbackLinux(f.ops, f.st, f.pkg); };
    const auto recover = [](SwapFixture& f) { return RecoverSwap(f.ops, f.st); };
    const Case cases[] = {
        {"apply, exchange", true, nullptr, apply, "new", ""},
        {"apply, two renames", false, nullptr, apply, "new", ""},
        {"rollback, exchange", true, [](SwapFixture& f) { ASSERT_TRUE(f.apply()); }, rollback, "current", ""},
        // The first rename brings the kept copy home from the store.
        {"rollback, two renames", false, [](SwapFixture& f) { ASSERT_TRUE(f.apply()); }, rollback, "current", "", 2},
        // Recovery moves the previous package back in the folder it examined; its next look goes
        // through the link, finds folders that are not the recorded ones and stops there.
        {"recovery of a half swap", false,
         [](SwapFixture& f) {
             ASSERT_EQ(inChild([&] {
                           f.ops.onExchange = noExchange;
                           f.ops.onRename = stopAfterRename(1);
                           (void)f.apply();
                       }),
                       kStopped);
         },
         recover, "current", "Unterbrochener Pakettausch, unklarer Zustand"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SwapFixture f;
        if (c.before) c.before(f);
        const std::string outside = f.tmp / "outside";
        std::string moved;
        std::vector<std::pair<std::string, FileID>> copy;
        auto redirectOnce = [&] {
            if (!moved.empty()) return;
            moved = redirectToCopy(f.parent, outside);
            copy = snapshot(outside);
        };
        if (c.exchange) {
            f.ops.onExchange = [&](const Move& m) {
                redirectOnce();
                return m.exchange();
            };
            f.ops.onRename = nullptr;
        } else {
            f.ops.onExchange = noExchange;
            f.ops.onRename = [&, renames = 0](const Move& m) mutable {
                if (++renames == c.atRename) redirectOnce();
                return m.rename();
            };
        }

        auto r = c.step(f);
        ASSERT_FALSE(moved.empty()) << "the step never moved a folder";
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().msg;
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().msg.starts_with(c.error)) << r.error().msg;
        }
        EXPECT_EQ(snapshot(outside), copy) << "the copy behind the link was changed";
        EXPECT_EQ(SwapFixture::tag(moved + "/VarnokQX3"), c.atPackage);
    }
}

}  // namespace
}  // namespace varnok
