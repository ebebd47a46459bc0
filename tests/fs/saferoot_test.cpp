/*
 * Tests how a client folder is resolved and how paths are kept inside it. SafeRoot turns a folder
 * into an absolute path without links or refuses it; check then accepts or refuses a path against
 * such a root; cleanPath tidies a path by its text alone. The fixture lays out a root and a folder
 * beside it, and the tests plant links between them.
 */
#include "fs/saferoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>

#include "support/outcome.h"
#include "support/tempdir.h"

namespace varnok {
namespace {

using testing::err;
using testing::expectOutcome;
using testing::Outcome;
using testing::ok;
using testing::TempDir;
using testing::writeFile;

void mkdirs(const std::string& p) { std::filesystem::create_directories(p); }
// The target is stored as given, so a relative one counts from the folder holding the link, not
// from the working folder.
void link(const std::string& target, const std::string& at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at; }

// Runs a body with the working folder changed, restoring it afterwards.
template <class F>
void inDir(const std::string& dir, F body) {
    char old[PATH_MAX];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    body();
    // Reached even after a failed ASSERT in body, which returns from body alone. The working
    // folder is shared by the whole process, so later tests depend on this.
    ASSERT_EQ(chdir(old), 0);
}

class Confinement : public ::testing::Test {
protected:
    void SetUp() override {
        // Expected paths are built on the resolved base; a link in the temp folder's own path
        // would otherwise make them differ from what SafeRoot returns.
        auto b = SafeRoot(td.path());
        ASSERT_TRUE(b) << b.error().msg;
        base = *b;
        root = base + "/client";
        outside = base + "/outside";
        mkdirs(root + "/pack");
        mkdirs(outside);
        writeFile(outside + "/secret.pck", "x");
        writeFile(root + "/pack/a.pck", "a");
        writeFile(root + "/VarnokQX3.exe", "exe");
    }
    TempDir td;
    std::string base, root, outside;
};

TEST_F(Confinement, SafeRootResolvesLinksAndRefusesUnfitFolders) {
    mkdirs(base + "/real/client");
    mkdirs(base + "/other");
    link("real/client", base + "/rel-link");
    link(base + "/rel-link", base + "/chain-link");
    // Counts from real/client and so means base/other. For rel-link/up to end there too, rel-link
    // must be resolved before the .. elements are applied.
    link("../../other", base + "/real/client/up");
    writeFile(base + "/file", "f");
    link("file", base + "/file-link");
    link("/", base + "/slash-link");
    link("missing", base + "/dangling");

    struct Case {
        std::string dir;
        // Errors name the resolved path, not the link: dangling reports base/missing, file-link
        // reports base/file.
        Outcome want;
    } cases[] = {
        {base + "/real/client", ok(base + "/real/client")},
        {base + "/real//client/./", ok(base + "/real/client")},
        {base + "/rel-link", ok(base + "/real/client")},
        {base + "/chain-link/", ok(base + "/real/client")},
        {base + "/rel-link/up", ok(base + "/other")},
        {base + "/real/../rel-link", ok(base + "/real/client")},
        {"/tmp", ok("/tmp")},
        {base + "/missing/x", err(Kind::none, "lstat " + base + "/missing: no such file or directory")},
        {base + "/dangling", err(Kind::none, "lstat " + base + "/missing: no such file or directory")},
        {base + "/file", err(Kind::other, "Clientordner fehlt: " + base + "/file")},
        {base + "/file-link", err(Kind::other, "Clientordner fehlt: " + base + "/file")},
        {"/", err(Kind::other, "unzulässiger Clientordner")},
        {base + "/slash-link", err(Kind::other, "unzulässiger Clientordner")},
    };
    for (const auto& c : cases) expectOutcome(SafeRoot(c.dir), c.want, c.dir);

    inDir(base + "/real", [&] { expectOutcome(SafeRoot("client"), ok(base + "/real/client"), "relative"); });
}

TEST_F(Confinement, CheckKeepsPathsInsideAndRefusesLinks) {
    // Siblings that share the root's name as a prefix, one real, one a link back inside.
    mkdirs(root + "-evil");
    // Leads to the root, yet paths through it count as outside, because the link is not followed
    // before comparing.
    link(root, base + "/clientx");
    // Links planted on the way and as targets, pointing out of the root and within it.
    link(outside, root + "/mark");
    link(root + "/pack", root + "/bgm");
    link(outside + "/secret.pck", root + "/pack/out.pck");
    link("a.pck", root + "/pack/same.pck");
    link("nowhere", root + "/pack/dangling.pck");

    // The first link on the way is appended, so mark/secret.pck is reported as mark.
    const std::string lk = "Verknüpfungen sind im Clientpfad nicht erlaubt: ";
    const std::string leaves = "Pfad verlässt den Clientordner";
    struct Case {
        // The root's text followed by x is a different folder, so a bare prefix comparison would
        // not do. Missing elements pass, which lets new files be checked, but an element below a
        // regular file makes lstat fail with Kind::none.
        std::string path;
        Outcome want;
    } cases[] = {
        {root, ok()},
        {root + "/", ok()},
        {root + "/pack/a.pck", ok()},
        {root + "/pack/../VarnokQX3.exe", ok()},
        {root + "/missing/deeper/x.pck", ok()},
        {root + "/pack/new.pck", ok()},
        {root + "x", err(Kind::integrity, leaves)},
        {root + "-evil/x.pck", err(Kind::integrity, leaves)},
        {base + "/clientx/pack/a.pck", err(Kind::integrity, leaves)},
        {root + "/../outside/secret.pck", err(Kind::integrity, leaves)},
        {root + "/..", err(Kind::integrity, leaves)},
        {"/etc/passwd", err(Kind::integrity, leaves)},
        {root + "/mark/secret.pck", err(Kind::integrity, lk + root + "/mark")},
        {root + "/mark", err(Kind::integrity, lk + root + "/mark")},
        {root + "/bgm/a.pck", err(Kind::integrity, lk + root + "/bgm")},
        {root + "/pack/out.pck", err(Kind::integrity, lk + root + "/pack/out.pck")},
        {root + "/pack/same.pck", err(Kind::integrity, lk + root + "/pack/same.pck")},
        {root + "/pack/dangling.pck", err(Kind::integrity, lk + root + "/pack/dangling.pck")},
        {root + "/VarnokQX3.exe/x",
         err(Kind::none, "lstat " + root + "/VarnokQX3.exe/x: not a directory")},
    };
    for (const auto& c : cases) expectOutcome(check(root, c.path), c.want, c.path);

    // Relative paths count from the working folder, and the link message still shows the absolute
    // path.
    inDir(root, [&] {
        expectOutcome(check(root, "pack/a.pck"), ok(), "relative inside");
        expectOutcome(check(root, "mark/x.tga"), err(Kind::integrity, lk + root + "/mark"), "relative link");
        expectOutcome(check(root, "../outside"), err(Kind::integrity, leaves), "relative outside");
    });
}

TEST(CleanPath, MatchesLexicalRules) {
    struct Case {
        // A .. cancels the element before it, vanishes at the root and stays when nothing is left
        // to cancel: a/b/../../.. loses b, then a, and ends as a single .. element.
        std::string in, want;
    } cases[] = {
        {"", "."},         {"/", "/"},           {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
        {"/../a", "/a"},   {"a/../..", ".."},    {"../../a", "../../a"}, {"a/b/../../..", ".."},
        {"./", "."},       {"/a/b/..", "/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace varnok
