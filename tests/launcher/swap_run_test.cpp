// The launcher replacing its own bundle, as a player meets it: test copies of build/VarnokQX3.app
// under a real X server, the real swap helper, the shipped tool stand-ins (disk images, signature
// check, copy, open) and real processes. Each run lives in a PID namespace of its own whose first
// process waits until the test has seen the end, so the detached helper and the apps it opens are
// gone with it.
//
// The real updater refuses the macos platform on Linux, so here the test bundles' bin/varnok-update
// is a small script that answers xplat-check and xplat-fetch itself, with the JSON lines of the
// package channel, from an offer the test lays out (and, like the channel, stops offering a version
// written to skip-version); prepare goes to the real updater with the test feed, every other
// command to the real updater as it is.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "e2e/e2e_fixture.h"
#include "support/xvfb.h"

namespace varnok::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBuiltApp = builtApp();
const std::string kBuiltVersion = "0.3.0";

std::string codesignOf(const std::string& app) { return app + "/Contents/Resources/tools/codesign"; }

// Signs a bundle the way the build does (ad hoc, with the bundle's own stand-in).
void sign(const std::string& app) {
    RunOptions o;
    o.captureStderr = true;
    const RunResult r = runProgram({codesignOf(kBuiltApp), "--force", "--sign", "-", app}, o);
    ASSERT_TRUE(r.ok()) << r.out << r.err;
}

// Whether the bundle's signature still holds.
bool signatureHolds(const std::string& app) {
    RunOptions o;
    o.captureStderr = true;
    return runProgram({codesignOf(kBuiltApp), "--verify", "--deep", "--strict", app}, o).ok();
}

std::string versionOf(const std::string& app) {
    const std::string plist = readFile(app + "/Contents/Info.plist");
    std::smatch m;
    if (!std::regex_search(plist, m, std::regex("CFBundleShortVersionString</key>\\s*<string>([^<]*)</string>")))
        return "";
    return m[1];
}

// A signed copy of the built bundle at dir/VarnokQX3.app with this version, whose updater is the
// scripted channel in front of the real one.
std::string makeApp(const std::string& dir, const std::string& version, const std::string& feedUrl,
                    const std::string& offerDir) {
    const std::string app = dir + "/VarnokQX3.app";
    fs::create_directories(dir);
    fs::copy(kBuiltApp, app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (version != kBuiltVersion) {
        std::string plist = readFile(app + "/Contents/Info.plist");
        plist = std::regex_replace(plist, std::regex("<string>" + std::regex_replace(kBuiltVersion, std::regex("\\."), "\\.") + "</string>"),
                                   "<string>" + version + "</string>");
        writeFile(app + "/Contents/Info.plist", plist);
    }
    const std::string bin = app + "/Contents/Resources/bin";
    fs::rename(bin + "/varnok-update", bin + "/varnok-update.real");
    writeFile(bin + "/varnok-update",
              "#!/bin/sh\n"
              "real=\"$(dirname \"$0\")/varnok-update.real\"\n"
              "offer='" + offerDir + "'\n"
              "opt() { want=$1; shift; while [ $# -gt 1 ]; do [ \"$1\" = \"$want\" ] && { printf %s \"$2\"; return; }; "
              "shift; done; }\n"
              "case \"$1\" in\n"
              "  xplat-check)\n"
              "    state=$(opt --state \"$@\")\n"
              "    if [ -f \"$offer/check.json\" ] && [ \"$(cat \"$state/xplat/skip-version\" 2>/dev/null)\" != "
              "\"$(cat \"$offer/version\")\" ]; then cat \"$offer/check.json\"; "
              "else echo '{\"required\":false,\"update\":false}'; fi ;;\n"
              "  xplat-fetch)\n"
              "    out=$(opt --out \"$@\"); v=$(cat \"$offer/version\")\n"
              "    mkdir -p \"$out\" || exit 1\n"
              "    echo '{\"type\":\"progress\",\"done\":0,\"total\":2000000,\"pct\":0}'\n"
              "    cp \"$offer/image.dmg\" \"$out/VarnokQX3-$v.dmg\" || { echo '{\"type\":\"error\",\"user\":\"copy\"}'; exit 1; }\n"
              "    echo '{\"type\":\"progress\",\"done\":2000000,\"total\":2000000,\"pct\":100}'\n"
              "    printf '{\"type\":\"xplat-file\",\"path\":\"%s\",\"sha256\":\"%s\",\"version\":\"%s\"}\\n' "
              "\"$out/VarnokQX3-$v.dmg\" \"$(cat \"$offer/sha256\")\" \"$v\" ;;\n"
              "  prepare) exec \"$real\" \"$@\" --feed " + feedUrl + " ;;\n"
              "  *) exec \"$real\" \"$@\" ;;\n"
              "esac\n");
    ::chmod((bin + "/varnok-update").c_str(), 0755);
    sign(app);
    return app;
}

// A disk image as the stand-in hdiutil reads it: a tar archive of the folder's content.
std::string makeImage(const std::string& path, const std::string& content) {
    RunOptions o;
    o.captureStderr = true;
    const RunResult r = runProgram({"tar", "-C", content, "-cf", path, "."}, o);
    EXPECT_TRUE(r.ok()) << r.err;
    return path;
}

// What the channel offers: the check's answer, the image and the hash it reports for it.
void offer(const std::string& offerDir, const std::string& version, const std::string& image,
           const std::string& sha256) {
    fs::create_directories(offerDir);
    writeFile(offerDir + "/check.json", "{\"current\":\"" + kBuiltVersion + "\",\"minSystem\":\"12.0\",\"offered\":\"" +
                                            version + "\",\"required\":false,\"systemOk\":true,\"update\":true}\n");
    writeFile(offerDir + "/version", version);
    fs::copy_file(image, offerDir + "/image.dmg", fs::copy_options::overwrite_existing);
    writeFile(offerDir + "/sha256", sha256);
}

std::string hashOf(const std::string& path) {
    Sha256 h;
    h.update(readFile(path));
    return h.finishHex();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string readIfThere(const std::string& path) { return fs::exists(path) ? readFile(path) : ""; }

struct LauncherSwapRun : ::testing::Test {
    Xvfb x;
    PublishedFeed feed;
    TempDir t;
    std::string data = t / "data";
    std::string snaps = t / "snaps";
    std::string apps = t / "Applications";
    std::string offerDir = t / "offer";
    std::map<std::string, std::string> env;

    void SetUp() override {
        ASSERT_TRUE(fs::exists(kBuiltApp + "/Contents/MacOS/VarnokQX3")) << "the launcher was not built";
        ASSERT_TRUE(fs::exists(codesignOf(kBuiltApp))) << "the bundle carries no tool stand-ins";
        if (!canIsolate()) GTEST_SKIP() << "the swap runs need a PID namespace";
        ASSERT_EQ(x.state(), Xvfb::State::running) << "Xvfb did not start";
        feed.publish(1, baseFiles("v1"));
        fs::create_directories(snaps);
        fs::create_directories(apps);
        env = {{"DISPLAY", x.display()},
               {"VARNOK_DATA_DIR", data},
               {"VARNOK_SNAPSHOT_DIR", snaps},
               {"VARNOK_LANG", "en"},
               {"VARNOK_TEST_INSTALL_DIR", apps},
               {"VARNOK_TEST_STOP_BEFORE_GAME", "1"},
               {"VARNOK_TEST_ANSWERS", ""},
               {"SSL_CERT_FILE", feed.caFile()}};
    }

    std::string launcherLog() const { return readIfThere(data + "/logs/launcher.log"); }
    std::string helperLog() const { return readIfThere(data + "/logs/swap-helper.log"); }
    std::string plan() const { return data + "/xplat/mac-swap.json"; }
    // The helper polls: it sees the new app's confirmation either in the plan or settled already.
    bool helperSawConfirmation() const {
        const std::string helper = helperLog();
        return helper.find("plan settled by the new app") != std::string::npos ||
               helper.find("new app reported: confirmed") != std::string::npos;
    }

    // Starts the app in a namespace of its own and waits until `settled` holds for the launcher
    // log (or two minutes pass); then the namespace ends with everything in it. before / after:
    // shell lines run inside the namespace first / at its end. The first app's exit status.
    int run(const std::string& app, const std::function<bool(const std::string&)>& settled,
            const std::string& before = "", const std::string& after = "") {
        const std::string done = t / "done", status = t / "status";
        fs::remove(done);
        fs::remove(status);
        const std::string script = before + "\n\"$0\"; echo $? > '" + status + "'\n"
                                   "i=0; while [ ! -e '" + done + "' ] && [ $i -lt 1500 ]; do sleep 0.1; i=$((i+1)); done\n" +
                                   after;
        RunOptions o;
        o.env = env;
        o.captureStderr = true;
        o.killAfter = 200s;
        std::thread watcher([&] {
            for (int i = 0; i < 1200 && !settled(launcherLog()); ++i) std::this_thread::sleep_for(100ms);
            writeFile(done, "");
        });
        const RunResult r = runProgram({"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--mount",
                                        "/bin/sh", "-c", script, app + "/Contents/MacOS/VarnokQX3"},
                                       o);
        watcher.join();
        const std::string s = readIfThere(status);
        return s.empty() ? -1 : std::stoi(s);
    }

    // Every helper message is in both logs: stamped in swap-helper.log, prefixed in the launcher's.
    void expectSaidInBothLogs() const {
        const std::string helper = helperLog(), launcher = launcherLog();
        std::istringstream lines(helper);
        std::string line;
        size_t n = 0;
        const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} (.*))");
        while (std::getline(lines, line)) {
            std::smatch m;
            if (!std::regex_match(line, m, stamped)) continue;
            ++n;
            EXPECT_NE(launcher.find(" swap helper: " + m[1].str() + "\n"), std::string::npos) << m[1];
        }
        EXPECT_GT(n, 0u) << helper;
    }

    // Nothing is left of the swap: no plan, no staging folder, no mount point.
    void expectNoSwapLeft() const {
        EXPECT_FALSE(fs::exists(plan())) << readIfThere(plan());
        EXPECT_FALSE(fs::exists(data + "/xplat/mac-swap"));
        EXPECT_FALSE(fs::exists(apps + "/.VarnokQX3-swap"));
        if (!fs::exists(data + "/xplat")) return;
        for (const auto& e : fs::directory_iterator(data + "/xplat")) {
            EXPECT_NE(e.path().filename().string().rfind("mnt-", 0), 0u) << e.path();
        }
    }
};

TEST_F(LauncherSwapRun, InstallIntoApplicationsSwapsAndTheNewCopyConfirms) {
    const std::string downloaded = makeApp(t / "Downloads", kBuiltVersion, feed.url(), offerDir);
    env["VARNOK_TEST_ANSWERS"] = "0";
    env["VARNOK_TEST_ANSWERS_AFTER_SWAP"] = "1";
    const std::string installed = apps + "/VarnokQX3.app";
    // Until the new copy is through and the helper has seen its confirmation (it polls).
    const int status = run(downloaded, [this](const std::string& log) {
        return log.find("test: stop before the game start") != std::string::npos && helperSawConfirmation();
    });
    EXPECT_EQ(status, 0) << launcherLog();
    const std::string log = launcherLog();
    EXPECT_NE(log.find(" self-install: - -> " + kBuiltVersion + " staged in " + data + "/xplat/mac-swap, helper started\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" self-install - -> " + kBuiltVersion + " confirmed; previous bundle removed\n"), std::string::npos)
        << log;
    // The copy in the install folder ran the rest of the launch; the downloaded one stayed as it was.
    EXPECT_NE(log.find("version=" + kBuiltVersion + " app=" + fs::canonical(installed).string() + "\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(signatureHolds(installed));
    EXPECT_TRUE(signatureHolds(downloaded));
    expectNoSwapLeft();
    // The helper saw the confirmation one way or the other, and said everything twice.
    const std::string helper = helperLog();
    EXPECT_TRUE(helperSawConfirmation()) << helper;
    EXPECT_NE(helper.find("exchanged - -> " + kBuiltVersion + " at " + installed + "\n"), std::string::npos) << helper;
    expectSaidInBothLogs();
}

TEST_F(LauncherSwapRun, DecliningTheInstallTwiceAsksOnce) {
    const std::string downloaded = makeApp(t / "Downloads", kBuiltVersion, feed.url(), offerDir);
    env["VARNOK_TEST_ANSWERS"] = "1";
    auto stopped = [](const std::string& log) { return log.find("test: stop before the game start") != std::string::npos; };
    EXPECT_EQ(run(downloaded, stopped), 0);
    fs::remove(data + "/logs/launcher.log");
    EXPECT_EQ(run(downloaded, stopped), 0);
    const std::string entry = fs::canonical(downloaded).string() + "|" + kBuiltVersion;
    EXPECT_EQ(readIfThere(data + "/xplat/self-install-declined.txt"), entry + "\n");
    // The second start asked nothing: only the first left a dialog picture.
    size_t dialogs = 0;
    for (const auto& e : fs::directory_iterator(snaps))
        if (e.path().filename().string().find("-dialog.png") != std::string::npos) ++dialogs;
    EXPECT_EQ(dialogs, 1u);
    EXPECT_EQ(launcherLog().find("self-install declined"), std::string::npos) << launcherLog();
    EXPECT_FALSE(fs::exists(apps + "/VarnokQX3.app"));
}

struct Offered {
    std::string installed, newer, image;
};

// The installed app at the install place, a signed newer one in a disk image, offered by the
// channel with its hash. tamper may change the newer bundle after signing.
Offered prepareOffer(LauncherSwapRun& f, const std::string& newVersion,
                     const std::function<void(const std::string&)>& tamper = {}) {
    Offered o;
    o.installed = makeApp(f.apps, kBuiltVersion, f.feed.url(), f.offerDir);
    const std::string content = f.t / "image-content";
    o.newer = makeApp(content, newVersion, f.feed.url(), f.offerDir);
    if (tamper) tamper(o.newer);
    o.image = makeImage(f.t / "VarnokQX3.dmg", content);
    offer(f.offerDir, newVersion, o.image, hashOf(o.image));
    return o;
}

TEST_F(LauncherSwapRun, SelfUpdateFromADiskImageSwapsAndTheNewVersionConfirms) {
    const Offered o = prepareOffer(*this, "0.4.0");
    env["VARNOK_TEST_ANSWERS"] = "0";
    env["VARNOK_TEST_ANSWERS_AFTER_SWAP"] = "1";
    const int status = run(o.installed, [this](const std::string& log) {
        return log.find("test: stop before the game start") != std::string::npos && helperSawConfirmation();
    });
    EXPECT_EQ(status, 0) << launcherLog();
    const std::string log = launcherLog();
    EXPECT_NE(log.find(" self-update: " + kBuiltVersion + " -> 0.4.0 staged in " + data + "/xplat/mac-swap, helper started\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" self-update " + kBuiltVersion + " -> 0.4.0 confirmed; previous bundle removed\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" version=0.4.0 app=" + o.installed + "\n"), std::string::npos) << log;
    EXPECT_EQ(versionOf(o.installed), "0.4.0");
    EXPECT_TRUE(signatureHolds(o.installed));
    expectNoSwapLeft();
    EXPECT_NE(helperLog().find("exchanged " + kBuiltVersion + " -> 0.4.0 at " + o.installed +
                               ", previous bundle kept until the new one has started\n"),
              std::string::npos)
        << helperLog();
    expectSaidInBothLogs();
    // The downloaded image stays with the updater.
    EXPECT_TRUE(fs::exists(data + "/xplat/download/VarnokQX3-0.4.0.dmg"));
}

TEST_F(LauncherSwapRun, ANewVersionThatNeverStartsIsSwappedBackAndSkipped) {
    const Offered o = prepareOffer(*this, "0.4.0");
    env["VARNOK_TEST_ANSWERS"] = "0";
    env["VARNOK_TEST_ANSWERS_AFTER_SWAP"] = "0";  // the restored app's notice
    env["VARNOK_TEST_FAIL_START"] = "0.4.0";
    const int status = run(o.installed, [](const std::string& log) {
        return log.find("self-update to 0.4.0 rolled back to " + kBuiltVersion) != std::string::npos &&
               log.find("test: stop before the game start") != std::string::npos;
    });
    EXPECT_EQ(status, 0);
    const std::string log = launcherLog();
    EXPECT_NE(log.find(" test: start of 0.4.0 fails before confirming\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" self-update to 0.4.0 rolled back to " + kBuiltVersion + "\n"), std::string::npos) << log;
    const std::string helper = helperLog();
    EXPECT_NE(helper.find("new app 0.4.0 did not start\n"), std::string::npos) << helper;
    EXPECT_NE(helper.find("previous bundle " + kBuiltVersion + " restored\n"), std::string::npos) << helper;
    // The previous version is back, whole, and the channel no longer offers the failed one.
    EXPECT_EQ(versionOf(o.installed), kBuiltVersion);
    EXPECT_TRUE(signatureHolds(o.installed));
    EXPECT_EQ(readIfThere(data + "/xplat/skip-version"), "0.4.0\n");
    EXPECT_EQ(count(log, " xplat: "), 2u) << log;  // asked twice: before and after the swap back
    expectNoSwapLeft();
    expectSaidInBothLogs();
    // The restored app told the player (its notice is a dialog).
    bool dialog = false;
    for (const auto& e : fs::directory_iterator(snaps))
        dialog |= e.path().filename().string().find("-dialog.png") != std::string::npos;
    EXPECT_TRUE(dialog);
}

TEST_F(LauncherSwapRun, AHelperKilledAfterTheExchangeIsSettledByTheNextStart) {
    // In both bundles, `open` ends the helper that runs it instead of starting anything: the
    // helper dies right after the exchange, before the new app was started.
    auto killingOpen = [](const std::string& app) {
        writeFile(app + "/Contents/Resources/tools/open", "#!/bin/sh\nkill -KILL $PPID\nexit 1\n");
        ::chmod((app + "/Contents/Resources/tools/open").c_str(), 0755);
        sign(app);
    };
    const Offered o = prepareOffer(*this, "0.4.0", killingOpen);
    killingOpen(o.installed);
    env["VARNOK_TEST_ANSWERS"] = "0";
    env["VARNOK_TEST_ANSWERS_AFTER_SWAP"] = "1";
    const int status = run(o.installed, [&](const std::string&) {
        std::ifstream in(plan());
        const auto j = nlohmann::json::parse(in, nullptr, false);
        return !j.is_discarded() && j.value("state", "") == "swapped" && j.value("helper", 0) > 0 &&
               !fs::exists("/proc/" + std::to_string(j.value("helper", 0)));
    });
    EXPECT_EQ(status, 0);
    // The plan waits for the new app, with exactly the launcher's own variables for it.
    std::ifstream in(plan());
    const auto j = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << readIfThere(plan());
    EXPECT_EQ(j["state"], "swapped");
    std::set<std::string> names;
    for (const auto& [k, v] : j["env"].items()) names.insert(k);
    EXPECT_EQ(names, (std::set<std::string>{"VARNOK_DATA_DIR", "VARNOK_LANG", "VARNOK_SNAPSHOT_DIR", "VARNOK_TEST_ANSWERS",
                                            "VARNOK_TEST_INSTALL_DIR", "VARNOK_TEST_STOP_BEFORE_GAME"}));
    EXPECT_EQ(j["env"]["VARNOK_TEST_ANSWERS"], "1");
    EXPECT_EQ(versionOf(o.installed), "0.4.0");
    EXPECT_TRUE(fs::exists(data + "/xplat/mac-swap/VarnokQX3.app"));  // the previous bundle, kept

    // The player starts the app: the new version confirms the swap the helper left.
    env["VARNOK_TEST_ANSWERS"] = "1";
    EXPECT_EQ(run(o.installed,
                  [](const std::string& log) { return log.find("test: stop before the game start") != std::string::npos; }),
              0);
    EXPECT_NE(launcherLog().find(" self-update " + kBuiltVersion + " -> 0.4.0 confirmed; previous bundle removed\n"),
              std::string::npos)
        << launcherLog();
    expectNoSwapLeft();
}

// Each failure before the exchange leaves the installed app as it was and tells why; the launch
// goes on (the offer was not required).
TEST_F(LauncherSwapRun, AFailedSelfUpdateLeavesTheInstalledAppUntouched) {
    const struct {
        const char* name;
        std::function<void(LauncherSwapRun&)> lay;  // the offer
        bool smallVolume;                             // the install place is a small volume
        std::string reason;                           // in "self-update failed before the exchange: "
    } cases[] = {
        {"hash mismatch",
         [](LauncherSwapRun& f) {
             prepareOffer(f, "0.4.0");
             writeFile(f.offerDir + "/sha256", std::string(64, 'a'));
         },
         false, "package hash does not match the signed channel"},
        {"tampered bundle",
         [](LauncherSwapRun& f) {
             prepareOffer(f, "0.4.0", [](const std::string& app) {
                 writeFile(app + "/Contents/Resources/VarnokQX3.png", "not the icon");
             });
         },
         false, "signature check failed: "},
        {"image without the app",
         [](LauncherSwapRun& f) {
             const Offered o = prepareOffer(f, "0.4.0");
             const std::string empty = f.t / "empty-image";
             fs::create_directories(empty + "/Documentation");
             const std::string image = makeImage(f.t / "empty.dmg", empty);
             offer(f.offerDir, "0.4.0", image, hashOf(image));
         },
         false, "no app bundle at "},
        // The install place is a small volume of its own: the staged copy belongs beside the
        // target there, and does not fit.
        {"copy cannot be made", [](LauncherSwapRun& f) { prepareOffer(f, "0.4.0"); }, true, "copy failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        fs::remove_all(apps);
        fs::remove_all(offerDir);
        fs::remove_all(t / "image-content");
        fs::create_directories(apps);
        c.lay(*this);
        const std::string installed = apps + "/VarnokQX3.app";
        const std::string manifestBefore = readFile(installed + "/Contents/_CodeSignature/CodeResources");
        std::string before, after;
        std::string seen = apps;  // where the install place is judged afterwards
        if (c.smallVolume) {
            // A tmpfs just big enough for the installed app, mounted over the install place inside
            // the run's namespace; the app is copied onto it first, and what the volume holds at
            // the end is copied out to be judged.
            uintmax_t size = 0;
            for (const auto& e : fs::recursive_directory_iterator(installed))
                if (e.is_regular_file()) size += e.file_size();
            const std::string keep = t / "installed-keep";
            seen = t / "seen";
            fs::remove_all(keep);
            fs::remove_all(seen);
            fs::rename(installed, keep);
            before = "mount -t tmpfs -o size=" + std::to_string(size / 1024 + 256) + "k tmpfs '" + apps + "' && cp -a '" +
                     keep + "' '" + installed + "' || exit 90\n";
            after = "cp -a '" + apps + "' '" + seen + "'\n";
        }
        env["VARNOK_TEST_ANSWERS"] = "0,0";
        run(installed, [](const std::string& log) { return log.find("test: stop before the game start") != std::string::npos; },
            before, after);
        const std::string log = launcherLog();
        EXPECT_NE(log.find(" self-update failed before the exchange: " + c.reason), std::string::npos) << log;
        EXPECT_EQ(log.find("helper started"), std::string::npos) << log;
        EXPECT_EQ(count(log, "test: stop before the game start"), 1u) << log;
        const std::string judged = seen + "/VarnokQX3.app";
        EXPECT_EQ(versionOf(judged), kBuiltVersion);
        EXPECT_EQ(readFile(judged + "/Contents/_CodeSignature/CodeResources"), manifestBefore);
        EXPECT_TRUE(signatureHolds(judged));
        EXPECT_FALSE(fs::exists(seen + "/.VarnokQX3-swap"));
        expectNoSwapLeft();
        EXPECT_FALSE(fs::exists(data + "/logs/swap-helper.log"));
    }
}

}  // namespace
}  // namespace varnok::testing
