// The Linux package as a player has it in a terminal: built with scripts/package-linux around the
// real updater and launcher, unpacked with the real tar, its VarnokQX3.sh run without a display
// against a real nginx feed. Only wine is a stand-in (records its arguments and ends at once),
// found on PATH. The launcher window's runs are in tests/launcher.
//
// The stand-in wine is started with the client's VarnokQX3.exe in its arguments, which every
// updater on the machine takes for a running game: the script runs in a PID namespace of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "common/strings.h"
#include "e2e_fixture.h"
#include "e2e/linux_packages.h"
#include "publisher/elf_fixture.h"
#include "texts/texts.h"
#include "trust/xplat.h"

namespace varnok {
namespace {

using testing::baseFiles;
using testing::expectedState;
using testing::fileState;
using testing::Files;
using testing::PublishedFeed;
using testing::readFile;
using testing::sourcePath;
using testing::TempDir;
using testing::writeFile;

std::string text(std::string_view key) { return std::string(textFor(key, "en")); }


int count(const std::string& s, const std::string& part) {
    int n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
    return n;
}

using testing::textLines;
constexpr auto lines = textLines;

// Records "<WINEPREFIX>|<arguments>"; wineboot leaves the file by which a set-up prefix is known.
constexpr const char* kWine = R"SH(#!/bin/sh
printf '%s|%s\n' "$WINEPREFIX" "$*" >>"${WINE_RECORD:?}"
if [ "${1:-}" = wineboot ]; then mkdir -p "$WINEPREFIX" && : >"$WINEPREFIX/system.reg"; fi
)SH";

const testing::LinuxPackages& packages() { return testing::linuxPackages(); }

class LinuxPackage : public ::testing::Test, protected testing::UnpackedPackage {
protected:
    Files v1 = baseFiles("v1");
    // The release plus the language the script passes on.
    std::map<std::string, std::string> installed = expectedState(v1, {{"config/locale.cfg", "en\n"}});

    void SetUp() override {
        if (!testing::canIsolate()) GTEST_SKIP() << "needs PID namespaces (unshare) for the stand-in game start";
        unpack(kWine);
    }

    // Runs the package's start script in a terminal without a display; input is what the player
    // types. display: a display is named (the script then hands over to the launcher).
    testing::Outcome start(std::vector<std::string> args = {}, std::string input = "", std::string xdgData = "",
                           const std::string& path = "", const std::string& display = "") {
        std::vector<std::string> argv{pkg + "/VarnokQX3.sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        o.captureStderr = true;
        o.ownProcessGroup = true;
        o.input = std::move(input);
        o.env = {{"PATH", path.empty() ? root / "bin:" + std::string(getenv("PATH")) : path},
                 {"DISPLAY", display},
                 {"WAYLAND_DISPLAY", ""},
                 {"XDG_DATA_HOME", xdgData.empty() ? root / "xdg" : xdgData},
                 {"VARNOK_LANG", "en"},
                 {"VARNOK_FEED", feed.url()},
                 {"SSL_CERT_FILE", feed.caFile()},
                 {"WINE_RECORD", wineRecord}};
        RunResult r = runProgram(testing::isolated(argv), o);
        testing::Outcome out;
        out.status = r.exitCode >= 0 ? r.exitCode : 128 + r.signal;
        out.out = r.out;
        out.err = r.err;
        return out;
    }

    std::string lastWineCall() {
        auto calls = wineCalls();
        return calls.empty() ? "" : calls.back();
    }

    void publishNext(const std::string& minXplat = "0.2.0") { testing::publishNextPackage(feed, minXplat); }

};

TEST(LinuxPackageBuild, HoldsExactlyThePackageEntriesInOneFolder) {
    RunResult r = runProgram({"tar", "-tJvf", packages().current});
    ASSERT_TRUE(r.ok());
    std::vector<std::string> names;
    for (const auto& l : lines(r.out)) {
        std::string name = l.substr(l.rfind(' ') + 1);
        if (name.ends_with("/")) name.pop_back();
        names.push_back(name);
        EXPECT_NE(l.find(" 0/0 "), std::string::npos) << l;  // no builder's user in the archive
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"VarnokQX3", "VarnokQX3/LICENSES", "VarnokQX3/README.txt",
                                               "VarnokQX3/VarnokQX3", "VarnokQX3/VarnokQX3.desktop",
                                               "VarnokQX3/VarnokQX3.sh", "VarnokQX3/share",
                                               "VarnokQX3/share/VarnokQX3.png", "VarnokQX3/varnok-runtime.txt",
                                               "VarnokQX3/varnok-update", "VarnokQX3/wine",
                                               "VarnokQX3/wine/README.txt"}));
    EXPECT_EQ(std::filesystem::path(packages().current).filename(), "VarnokQX3-linux-x86_64-0.2.7.tar.xz");
    EXPECT_EQ(std::filesystem::path(packages().next).filename(), "VarnokQX3-linux-x86_64-0.2.8.tar.xz");
}

// What binutils sees in every ELF file of the unpacked package: the highest GLIBC_ version
// objdump -T shows, and the libraries they need (objdump -p) that the package does not ship.
struct BinutilsNeeds {
    std::string glibc = "none";
    std::set<std::string> libraries;
};

BinutilsNeeds binutilsNeeds(const std::string& root) {
    BinutilsNeeds b;
    std::set<std::string> needed, shipped;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || e.is_symlink() || readFile(e.path()).substr(0, 4) != "\x7f" "ELF") continue;
        const testing::Binutils seen = testing::binutilsView(e.path());
        if (!seen.glibc.empty() && (b.glibc == "none" || cmpVersion(seen.glibc, b.glibc) > 0)) b.glibc = seen.glibc;
        needed.insert(seen.needed.begin(), seen.needed.end());
        shipped.insert(e.path().filename());
        if (!seen.soname.empty()) shipped.insert(seen.soname);
    }
    for (const auto& l : needed) {
        if (!shipped.contains(l)) b.libraries.insert(l);
    }
    return b;
}

// The package states truly where it runs: varnok-runtime.txt and README.txt carry exactly the
// glibc and the system libraries its own files need, as binutils reads them.
TEST(LinuxPackageBuild, StatesTheMinimumSystemItsFilesNeed) {
    for (const std::string& archive : {packages().current, packages().next}) {
        SCOPED_TRACE(archive);
        TempDir t;
        ASSERT_TRUE(runProgram({"tar", "-xJf", archive, "-C", t.path()}).ok());
        const BinutilsNeeds want = binutilsNeeds(t / "VarnokQX3");
        ASSERT_NE(want.glibc, "none");

        const auto runtime = lines(readFile(t / "VarnokQX3/varnok-runtime.txt"));
        ASSERT_GE(runtime.size(), 3u) << readFile(t / "VarnokQX3/varnok-runtime.txt");
        EXPECT_EQ(runtime[0], "system wine (none shipped)");  // the start script reads the first line
        EXPECT_EQ(runtime[1], "glibc " + want.glibc);
        ASSERT_TRUE(runtime[2].starts_with("libraries "));
        std::set<std::string> stated;
        std::istringstream words(runtime[2].substr(std::string("libraries ").size()));
        for (std::string w; words >> w;) stated.insert(w);
        EXPECT_EQ(stated, want.libraries);

        const std::string readme = readFile(t / "VarnokQX3/README.txt");
        EXPECT_NE(readme.find("glibc " + want.glibc + " or newer"), std::string::npos) << readme;
        EXPECT_EQ(readme.find("@"), std::string::npos) << readme;
    }
}

// First start, a declined offer, an accepted one: the package swaps itself, the new script
// starts the game and only then confirms itself (the kept copy goes).
TEST_F(LinuxPackage, InstallsTheClientThenSwapsInANewerPackage) {
    feed.publish(1, v1);
    auto first = start();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(fileState(client), installed);
    EXPECT_EQ(wineCalls(), (std::vector<std::string>{prefix + "|wineboot --init", gameStart()}));
    EXPECT_NE(first.err.find(text("stage_ready")), std::string::npos) << first.err;

    // Offered; the player types 2 (not now): the game starts on the old package.
    publishNext();
    const std::string offer =
        replaceAll(replaceAll(text("xplat_update_available"), "{new}", "0.2.8"), "{old}", "0.2.7");
    auto declined = start({}, "2\n");
    ASSERT_EQ(declined.status, 0) << declined.out << declined.err;
    EXPECT_NE(declined.out.find(offer + "\n  1) " + text("btn_update_restart") + "\n  2) " + text("btn_not_now")),
              std::string::npos)
        << declined.out;
    EXPECT_EQ(packageVersion(), "varnok-update 0.2.7-xplat");
    EXPECT_EQ(lastWineCall(), gameStart());
    EXPECT_EQ(wineCalls().size(), 3u);  // the prefix is set up once

    // Accepted: the new package is swapped in and its script goes on to the game.
    auto swapped = start({}, "1\n");
    ASSERT_EQ(swapped.status, 0) << swapped.out << swapped.err;
    EXPECT_EQ(packageVersion(), "varnok-update 0.2.8-xplat");
    EXPECT_NE(swapped.err.find(text("xplat_installing")), std::string::npos) << swapped.err;
    EXPECT_NE(swapped.err.find(text("xplat_done")), std::string::npos) << swapped.err;
    EXPECT_EQ(lastWineCall(), gameStart());
    // The new package confirmed itself after the game had started: the old copy is gone.
    const std::string log = readFile(data + "/logs/launcher.log");
    ASSERT_NE(log.find("{\"path\":"), std::string::npos) << log;
    EXPECT_LT(log.rfind("starting the game"), log.find("{\"path\":")) << log;
    EXPECT_EQ(entries(games), std::vector<std::string>{"VarnokQX3"});
    EXPECT_EQ(entries(data + "/xplat/rollback"), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(data + "/xplat/last-swap.json"));
    EXPECT_EQ(readFile(pkg + "/VarnokQX3.sh"), readFile(sourcePath("package/linux/VarnokQX3.sh")));
}

// A swapped-in package that never got to start: --rollback brings the kept one back, and the
// version gone back from is no longer offered.
TEST_F(LinuxPackage, RollbackBringsThePreviousPackageBack) {
    feed.publish(1, v1);
    publishNext();
    std::filesystem::create_directories(data);  // as left by an earlier start
    RunOptions o;
    o.captureStderr = true;
    o.env = {{"SSL_CERT_FILE", feed.caFile()}};
    auto applied = runProgram(testing::isolated({pkg + "/varnok-update", "xplat-apply", "--state", data, "--pkgdir",
                                                 pkg, "--platform", "linux-x86_64", "--feed", feed.url()}),
                              o);
    ASSERT_EQ(applied.exitCode, 0) << applied.err;
    ASSERT_EQ(packageVersion(), "varnok-update 0.2.8-xplat");

    auto back = start({"--rollback"});
    ASSERT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_EQ(back.out, text("xplat_rolled_back") + "\n");
    EXPECT_EQ(packageVersion(), "varnok-update 0.2.7-xplat");
    EXPECT_EQ(readFile(data + "/xplat/skip-version"), "0.2.8\n");
    EXPECT_EQ(entries(games), std::vector<std::string>{"VarnokQX3"});

    auto again = start();
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.out.find("0.2.8"), std::string::npos) << again.out;
    EXPECT_EQ(fileState(client), installed);
    EXPECT_EQ(lastWineCall(), gameStart());

    // Nothing is kept any more: a second rollback says so in the player's language, names the
    // log with the updater's reason, and changes nothing.
    auto none = start({"--rollback"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, text("xplat_rollback_failed") + " " + data + "/logs/launcher.log\n");
    EXPECT_NE(readFile(data + "/logs/launcher.log").find("Kein früheres Paket gespeichert."), std::string::npos);
    EXPECT_EQ(packageVersion(), "varnok-update 0.2.7-xplat");
}

// Data inside the package folder would leave with the old copy at the next update.
TEST_F(LinuxPackage, RefusesADataFolderInsideThePackage) {
    feed.publish(1, v1);
    auto r = start({}, "", pkg + "/data");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "VarnokQX3.sh: the data folder " + pkg + "/data/VarnokQX3 lies inside the package folder; set "
                     "XDG_DATA_HOME elsewhere\n");
    EXPECT_FALSE(std::filesystem::exists(pkg + "/data"));
    EXPECT_TRUE(wineCalls().empty());
}

// An update the running package may not go without: declined, nothing else happens.
TEST_F(LinuxPackage, ARequiredUpdateThatIsDeclinedStopsTheStart) {
    feed.publish(1, v1);
    publishNext("0.2.8");
    auto declined = start({}, "2\n");
    EXPECT_EQ(declined.status, 1) << declined.out << declined.err;
    const std::string required =
        replaceAll(replaceAll(text("xplat_update_required"), "{new}", "0.2.8"), "{old}", "0.2.7");
    EXPECT_NE(declined.out.find(required + "\n  1) " + text("btn_update_restart") + "\n  2) " + text("btn_quit")),
              std::string::npos)
        << declined.out;
    EXPECT_EQ(packageVersion(), "varnok-update 0.2.7-xplat");
    EXPECT_FALSE(std::filesystem::exists(client));
    EXPECT_TRUE(wineCalls().empty());
}

// A client update that fails shows its text and the log with a retry; declining ends the start
// without the game, and a retry after the feed is fixed goes on to the game.
TEST_F(LinuxPackage, AFailedClientUpdateOffersARetry) {
    auto twice = start({}, "1\n");
    EXPECT_EQ(twice.status, 1) << twice.out << twice.err;
    const std::string prompt = "  1) " + text("btn_retry") + "\n  2) " + text("btn_quit") + "\n> ";
    EXPECT_EQ(count(twice.out, prompt), 2) << twice.out;
    EXPECT_EQ(count(twice.err, " " + data + "/logs/updater.log\n"), 2) << twice.err;
    EXPECT_TRUE(wineCalls().empty());
    EXPECT_FALSE(readFile(data + "/logs/updater.log").empty());

    feed.publish(1, v1);
    auto fixed = start();
    ASSERT_EQ(fixed.status, 0) << fixed.out << fixed.err;
    EXPECT_EQ(fileState(client), installed);
    EXPECT_EQ(wineCalls(), (std::vector<std::string>{prefix + "|wineboot --init", gameStart()}));
}

// Without Wine the player learns what to install before any client file is fetched.
TEST_F(LinuxPackage, WithoutWineItSaysWhatToInstallBeforeAnyDownload) {
    feed.publish(1, v1);
    auto r = start({}, "", "", testing::pathWithout("wine", root / "nowine"));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(text("wine_missing")), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(client));
}

// With a display the script hands over to the launcher, arguments and all; here the one that
// installs the desktop entry, which the desktop's own checker accepts.
TEST_F(LinuxPackage, WithADisplayTheScriptHandsOverToTheLauncher) {
    auto r = start({"--install-desktop-entry"}, "", "", "", ":4999");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string entry = root / "xdg/applications/VarnokQX3.desktop";
    EXPECT_EQ(r.out, entry + "\n");
    const std::string body = readFile(entry);
    EXPECT_NE(body.find("\nExec=\"" + pkg + "/VarnokQX3\"\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\nIcon=" + pkg + "/share/VarnokQX3.png\n"), std::string::npos) << body;
    RunOptions o;
    o.captureStderr = true;
    for (const std::string& file : {entry, pkg + "/VarnokQX3.desktop"}) {
        auto v = runProgram({"desktop-file-validate", file}, o);
        EXPECT_TRUE(v.ok() && v.out.empty() && v.err.empty()) << file << ": " << v.out << v.err;
    }
}

}  // namespace
}  // namespace varnok
