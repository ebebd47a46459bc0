/*
 * Checks that RemoveOwnTree deletes a working folder with everything in it, but stops at links and
 * refuses folders outside the root or reached through a link. Most tests place files in outside,
 * next to the root, and look afterwards whether they are still there. The last test repeats this
 * while a second thread keeps swapping a folder for a link.
 */
#include "fs/own_tree.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/fs.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "fs_helpers.h"

namespace varnok {
namespace {

using fstest::mklink;
using fstest::names;
using testing::exists;
using testing::readFile;
using testing::writeFile;

class RemoveOwnTreeTest : public fstest::RootFixture {};

TEST_F(RemoveOwnTreeTest, RemovesANestedWorkingFolder) {
    const std::string tx = root + "/.varnok-patcher/tx-1";
    writeFile(tx + "/files/pack/a.pck", "a");
    writeFile(tx + "/files/bgm/b.mp3", "b");
    writeFile(tx + "/journal.json", "{}");
    std::filesystem::create_directories(tx + "/empty/deeper");
    ASSERT_EQ(mkfifo((tx + "/pipe").c_str(), 0600), 0);
    // A neighbour of the removed folder, to show that the removal ends at tx and spares its
    // parent.
    writeFile(root + "/.varnok-patcher/keep", "k");

    auto r = RemoveOwnTree(root, tx);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_FALSE(exists(tx));
    EXPECT_EQ(names(root + "/.varnok-patcher"), std::set<std::string>{"keep"});
}

TEST_F(RemoveOwnTreeTest, StopsAtALinkAndRemovesNeitherItNorItsTarget) {
    writeFile(outside + "/precious/file", "p");
    writeFile(outside + "/single", "s");
    struct Case {
        std::string linkTarget;
    } cases[] = {{outside + "/precious"}, {outside + "/single"}, {"../../outside/precious"}, {"nowhere"}};
    // The targets include a folder, a single file and a name that leads nowhere: the removal has
    // to stop because the entry is a link, whatever it points to.
    for (const auto& c : cases) {
        const std::string tx = root + "/tx";
        writeFile(tx + "/a-first", "1");
        writeFile(tx + "/sub/c-last", "3");
        mklink(c.linkTarget, tx + "/sub/b-link");

        auto r = RemoveOwnTree(root, tx);
        ASSERT_FALSE(r) << c.linkTarget;
        EXPECT_EQ(r.error().kind, Kind::integrity);
        EXPECT_EQ(r.error().msg, "Verknüpfung im Arbeitsordner: " + tx + "/sub/b-link");
        // Entries before the link in name order are gone, the link and what follows stay.
        EXPECT_FALSE(exists(tx + "/a-first"));
        EXPECT_EQ(names(tx + "/sub"), (std::set<std::string>{"b-link", "c-last"}));
        EXPECT_EQ(readFile(outside + "/precious/file"), "p");
        EXPECT_EQ(readFile(outside + "/single"), "s");
        // remove_all deletes a link without following it, so the outside files survive the
        // clean-up, and the next case starts with a new tree and another link.
        std::filesystem::remove_all(tx);
    }
}

// The folder itself may not be a link, nor may any folder between it and the root. A missing
// folder is an error too, but of Kind::none.
TEST_F(RemoveOwnTreeTest, RefusesFoldersOutsideOrBehindALink) {
    writeFile(outside + "/tree/file", "t");
    mklink(outside + "/tree", root + "/tx-link");
    mklink(outside, root + "/via");
    struct Case {
        std::string folder;
        Kind kind;
        std::string msg;
    } cases[] = {
        {root + "/tx-link", Kind::integrity, "Verknüpfungen sind im Clientpfad nicht erlaubt: " + root + "/tx-link"},
        {root + "/via/tree", Kind::integrity, "Verknüpfungen sind im Clientpfad nicht erlaubt: " + root + "/via"},
        {outside + "/tree", Kind::integrity, "Pfad verlässt den Clientordner"},
        {root + "/missing", Kind::none, "open " + root + "/missing: no such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = RemoveOwnTree(root, c.folder);
        ASSERT_FALSE(r) << c.folder;
        EXPECT_EQ(r.error().kind, c.kind) << c.folder;
        EXPECT_EQ(r.error().msg, c.msg) << c.folder;
    }
    EXPECT_EQ(readFile(outside + "/tree/file"), "t");
    // Both links must still be there: refusing means that the link itself is not removed either.
    EXPECT_EQ(names(root), (std::set<std::string>{"tx-link", "via"}));
}

// Another process swaps a folder of the working tree for a link to an outside folder, back and
// forth, while the tree is removed. Whatever the removal reports, nothing outside is touched.
TEST_F(RemoveOwnTreeTest, ALinkSwappedInDuringTheRemovalNeverLeadsOutside) {
    constexpr int kRounds = 2000;
    constexpr int kOutsideFiles = 20;
    for (int i = 0; i < kOutsideFiles; ++i) writeFile(outside + "/keep/f" + std::to_string(i), "k");
    std::atomic<bool> stop{false};
    int removedOutside = 0;
    // The loop ends at the first loss, because the outside files are written only once and later
    // rounds would count the same loss again.
    for (int round = 0; round < kRounds && removedOutside == 0; ++round) {
        const std::string tx = root + "/.varnok-patcher/tx";
        for (int i = 0; i < 8; ++i) writeFile(tx + "/sub/f" + std::to_string(i), "x");
        mklink(outside + "/keep", tx + "/swap");
        // The previous round left the flag set, so it must be cleared before the new thread
        // starts, or that thread would end at once.
        stop = false;
        std::thread swapper([&] {
            // Exchanges "sub" (a folder) and "swap" (a link) as fast as it can.
            while (!stop) {
                ::syscall(SYS_renameat2, AT_FDCWD, (tx + "/sub").c_str(), AT_FDCWD, (tx + "/swap").c_str(),
                          RENAME_EXCHANGE);
            }
        });
        (void)RemoveOwnTree(root, tx);
        stop = true;
        // The thread uses tx by reference and keeps renaming inside the tree, so it must have
        // ended before the files are counted, the tree is cleared and tx goes out of scope.
        swapper.join();
        // With all 20 files still in place this gives 20 - 20 = 0; any file deleted through the
        // link makes it positive.
        removedOutside = kOutsideFiles - int(names(outside + "/keep").size());
        std::filesystem::remove_all(root + "/.varnok-patcher");
    }
    EXPECT_EQ(removedOutside, 0);
}

}  // namespace
}  // namespace varnok
