#include "trust/client_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fs/saferoot.h"
#include "support/outcome.h"
#include "support/tempdir.h"

namespace varnok {
namespace {

using testing::err;
using testing::expectOutcome;
using testing::ok;
using testing::Outcome;

void link(const std::string& target, const std::string& at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at; }

class ClientPaths : public ::testing::Test {
protected:
    void SetUp() override {
        auto b = SafeRoot(td.path());
        ASSERT_TRUE(b) << b.error().msg;
        root = *b + "/client";
        outside = *b + "/outside";
        std::filesystem::create_directories(root + "/pack");
        std::filesystem::create_directories(outside);
        testing::writeFile(outside + "/secret.pck", "x");
        testing::writeFile(root + "/pack/a.pck", "a");
    }
    testing::TempDir td;
    std::string root, outside;
};

TEST_F(ClientPaths, InRootClassifiesThenPlacesAndConfines) {
    link(outside, root + "/bgm");
    const std::string lk = "Verknüpfungen sind im Clientpfad nicht erlaubt: ";
    struct Case {
        std::string rel;
        Outcome inRoot, onDisk;
        std::optional<Outcome> placed;  // OnDiskPath's, which looks at no disk; unset: as onDisk
    } cases[] = {
        {"README.txt", ok(root + "/README.txt"), ok(root + "/Patchnotizen/README.txt"), {}},
        {"pack/a.pck", ok(root + "/pack/a.pck"), ok(root + "/pack/a.pck"), {}},
        {"config/locale.cfg", ok(root + "/config/locale.cfg"), ok(root + "/config/locale.cfg"), {}},
        {"../outside/secret.pck", err(Kind::integrity, "unzulässiger Dateipfad: \"../outside/secret.pck\""),
         err(Kind::integrity, "unzulässiger Dateipfad: \"../outside/secret.pck\""), {}},
        {"pack/..", err(Kind::integrity, "unzulässiger Dateipfad: \"pack/..\""),
         err(Kind::integrity, "unzulässiger Dateipfad: \"pack/..\""), {}},
        {"/etc/passwd", err(Kind::integrity, "unzulässiger Dateipfad"),
         err(Kind::integrity, "unzulässiger Dateipfad"), {}},
        {"Patchnotizen/README.txt",
         err(Kind::integrity, "Datei gehört nicht zum erlaubten Clientumfang: \"Patchnotizen/README.txt\""),
         err(Kind::integrity, "Datei gehört nicht zum erlaubten Clientumfang: \"Patchnotizen/README.txt\""), {}},
        {"bgm/theme.mp3", err(Kind::integrity, lk + root + "/bgm"), err(Kind::integrity, lk + root + "/bgm"),
         ok(root + "/bgm/theme.mp3")},
    };
    for (const auto& c : cases) {
        expectOutcome(InRoot(root, c.rel), c.inRoot, "InRoot " + c.rel);
        expectOutcome(InRootOnDisk(root, c.rel), c.onDisk, "InRootOnDisk " + c.rel);
        expectOutcome(OnDiskPath(root, c.rel), c.placed.value_or(c.onDisk), "OnDiskPath " + c.rel);
    }

    // The placement folder of the patch notes is confined like any other.
    link(outside, root + "/Patchnotizen");
    expectOutcome(InRootOnDisk(root, "README.txt"), err(Kind::integrity, lk + root + "/Patchnotizen"),
                  "linked Patchnotizen");
    expectOutcome(InRoot(root, "README.txt"), ok(root + "/README.txt"), "InRoot ignores Patchnotizen");
}

}  // namespace
}  // namespace varnok
