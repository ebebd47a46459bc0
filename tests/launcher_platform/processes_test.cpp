// The Linux process table and closing other copies of the launcher, with real processes: copies
// of the built launcher started from one bundle, from another folder and from a sibling folder
// "VarnokQX3.app2", each in a PID namespace of its own so that nothing it starts outlives the test.
#include <sys/stat.h>

#include <fstream>

#include "bundle/info_plist.h"
#include "core/processes.h"
#include "core/tools.h"
#include "gui_fixture.h"

namespace varnok::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBuiltApp = std::string(VARNOK_BIN_DIR) + "/../VarnokQX3.app";

// Waits up to a minute for cond.
bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 600; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return cond();
}

pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!extra.contains(entry.substr(0, entry.find('=')))) envStore.push_back(entry);
    }
    for (const auto& [k, v] : extra) envStore.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    std::vector<std::string> argStore = args;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

void endAndCollect(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

class ProcessTableTest : public GuiTest {};

TEST_F(ProcessTableTest, ChildrenPathsLivenessAndDevices) {
    // A program inside a bundle and the same program in a sibling folder whose name starts alike.
    const std::string app = dir / "Game.app", sibling = dir / "Game.app2";
    for (const auto& b : {app, sibling}) {
        fs::create_directories(b + "/Contents/MacOS");
        fs::copy_file("/bin/sleep", b + "/Contents/MacOS/Game");
    }
    const pid_t parent = spawn({"/bin/sh", "-c", "\"$0\" 30 & \"$1\" 30 & wait", app + "/Contents/MacOS/Game",
                                sibling + "/Contents/MacOS/Game"});
    ASSERT_GT(parent, 0);
    std::vector<int> kids;
    ASSERT_TRUE(eventually([&] { return (kids = platform->childPids(parent)).size() == 2; }));
    // A child is the shell's copy until it has executed its program: its path settles then.
    const std::set<std::string> programs{app + "/Contents/MacOS/Game", sibling + "/Contents/MacOS/Game"};
    std::set<std::string> paths;
    EXPECT_TRUE(eventually([&] {
        paths.clear();
        for (int k : kids) paths.insert(platform->pidPath(k).value_or("?"));
        return paths == programs;
    }));
    EXPECT_EQ(paths, programs);
    for (int k : kids) EXPECT_TRUE(platform->isAlive(k));

    // Only the bundle's own program is inside it.
    const std::vector<int> inside = launcher::processesInside(*platform, app);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(platform->pidPath(inside[0]), app + "/Contents/MacOS/Game");
    const auto all = platform->allPids();
    EXPECT_NE(std::find(all.begin(), all.end(), int(::getpid())), all.end());

    // A process that has ended is gone, also while its parent has not collected it yet.
    ::kill(parent, SIGSTOP);
    ::kill(inside[0], SIGKILL);
    EXPECT_TRUE(eventually([&] { return !platform->isAlive(inside[0]); }));
    ::kill(parent, SIGCONT);
    endAndCollect(parent);
    for (int k : kids) ::kill(k, SIGKILL);
    EXPECT_FALSE(platform->isAlive(parent));
    EXPECT_FALSE(platform->isAlive(0));
    EXPECT_FALSE(platform->isAlive(-1));
    EXPECT_TRUE(platform->childPids(0).empty());
    EXPECT_FALSE(platform->pidPath(parent));

    struct stat st;
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(platform->deviceOf(dir.path()), std::uint64_t(st.st_dev));
    EXPECT_FALSE(platform->deviceOf(dir / "missing"));
}

// Command lines read from the table the way ps prints them, which the client rule is written for.
TEST_F(ProcessTableTest, CommandLinesReadAsPsPrintsThem) {
    const std::string script = "sleep 30";
    const struct {
        std::vector<std::string> argv;
        std::string line;
    } cases[] = {
        {{"/bin/sh", "-c", script}, "/bin/sh -c sleep 30"},
        {{"/bin/sh", "-c", script, "a  b", "", "x\ny", "end", ""}, "/bin/sh -c sleep 30 a  b  x y end"},
        {{"/bin/sh", "-c", script, "C:\\Games\\VarnokQX3.ex", "\n"}, "/bin/sh -c sleep 30 C:\\Games\\VarnokQX3.ex  "},
    };
    for (const auto& c : cases) {
        const pid_t pid = spawn(c.argv);
        ASSERT_GT(pid, 0);
        // Until the new program runs, the table shows the test's own command line.
        EXPECT_TRUE(eventually([&] { return platform->commandLine(pid) == c.line; }))
            << platform->commandLine(pid).value_or("(none)");
        endAndCollect(pid);
        EXPECT_FALSE(platform->commandLine(pid)) << c.line;
    }
}

// Copies of the built launcher whose varnok-update acts as STANDIN_MODE says: "working" (prepare
// runs a long time: a child of the launcher, which still quits when asked), "asking" (prepare
// fails: the launcher waits in its error dialog and leaves a SIGTERM for later), "loading" (the
// text catalogue never comes: the launcher is busy before its main loop, with a child).
class CloseCopiesTest : public GuiTest {
protected:
    struct Copy {
        pid_t unshare = -1;
        int launcher = 0;
        std::string data;
    };

    void SetUp() override {
        GuiTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(fs::exists(kBuiltApp + "/Contents/MacOS/VarnokQX3")) << "the launcher was not built";
        if (!launcher::runCapture("/usr/bin/unshare", {"--pid", "--fork", "--kill-child", "--mount-proc", "true"})
                 .status == 0)
            GTEST_SKIP() << "no PID namespaces here";
    }
    void TearDown() override {
        for (auto& c : copies) endAndCollect(c.unshare);
    }

    std::string bundle(const std::string& rel) {
        const std::string app = dir / rel;
        fs::create_directories(fs::path(app).parent_path());
        fs::copy(kBuiltApp, app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const std::string updater = app + "/Contents/Resources/bin/varnok-update";
        fs::remove(updater);
        std::ofstream(updater) << "#!/bin/sh\n"
                                  "case \"$STANDIN_MODE/$1\" in\n"
                                  "  loading/texts) exec sleep 600 ;;\n"
                                  "  working/prepare) exec sleep 600 ;;\n"
                                  "  asking/prepare) echo '{\"type\":\"error\",\"kind\":\"network\",\"user\":\"x\"}'; exit 3 ;;\n"
                                  "esac\nexit 1\n";
        ::chmod(updater.c_str(), 0755);
        return app;
    }

    // Starts a copy and waits until it is in the state its mode describes.
    Copy& start(const std::string& app, const std::string& mode) {
        Copy c;
        c.data = dir / ("data" + std::to_string(copies.size()));
        fs::create_directories(c.data + "/snaps");
        c.unshare = spawn({"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", app + "/Contents/MacOS/VarnokQX3"},
                          {{"STANDIN_MODE", mode},
                           {"VARNOK_DATA_DIR", c.data},
                           {"VARNOK_SNAPSHOT_DIR", c.data + "/snaps"},
                           {"VARNOK_LANG", "en"}});
        copies.push_back(c);
        Copy& out = copies.back();
        EXPECT_TRUE(eventually([&] {
            for (int k : platform->childPids(out.unshare))
                if (platform->pidPath(k) == fs::canonical(app).string() + "/Contents/MacOS/VarnokQX3") out.launcher = k;
            return out.launcher > 0;
        })) << mode;
        const bool ready = eventually([&] {
            if (mode == "asking") {
                // The dialog has been open long enough to be pictured.
                for (const auto& e : fs::directory_iterator(out.data + "/snaps"))
                    if (e.path().string().ends_with("-dialog.png")) return true;
                return false;
            }
            for (int k : platform->childPids(out.launcher))
                if (platform->pidPath(k).value_or("").ends_with("/sleep")) return true;
            return false;
        });
        EXPECT_TRUE(ready) << mode;
        return out;
    }

    // The error's text, none when done.
    std::optional<std::string> close(const std::string& app) {
        launcher::Log log(dir / "closer");
        logPath = log.path();
        // The identifier the build wrote into the bundle.
        const std::string id = launcher::readInfoPlist(kBuiltApp).value().at("CFBundleIdentifier");
        auto r = launcher::closeOtherInstances(*platform, *platform, app, id, texts, log);
        if (r) return std::nullopt;
        return r.error().text;
    }
    std::string closerLog() { return fs::exists(logPath) ? readFile(logPath) : ""; }

    std::vector<Copy> copies;  // reserved so references stay valid
    std::string logPath;
    launcher::Texts texts{"en"};
};

TEST_F(CloseCopiesTest, AskedFirstForcedWithoutAChildOthersLeftAlone) {
    // A copy on GNUstep is the init of its PID namespace, and the notification daemon (gdnc) its
    // first notice starts is left to it as a child, which the rules rightly take for the game.
    if (kBackend == Backend::appkit) GTEST_SKIP() << "GNUstep's gdnc is a child of a copy that is a namespace's init";
    copies.reserve(4);
    const std::string app = bundle("Apps/VarnokQX3.app");
    Copy& working = start(app, "working");
    Copy& asking = start(app, "asking");
    Copy& elsewhere = start(bundle("Other/VarnokQX3.app"), "working");
    Copy& sibling = start(bundle("Apps/VarnokQX3.app2"), "working");
    ASSERT_FALSE(HasFailure());

    EXPECT_EQ(close(app), std::nullopt);
    const std::string log = closerLog();
    const std::string target = fs::canonical(app).string();
    for (const Copy* c : {&working, &asking}) {
        EXPECT_NE(log.find(" closing running copy pid " + std::to_string(c->launcher) + " of " + target + "\n"),
                  std::string::npos)
            << log;
        EXPECT_FALSE(platform->isAlive(c->launcher));
    }
    // The copy at work quit when asked; the one in its dialog had to be forced.
    EXPECT_EQ(log.find(" forcing running copy pid " + std::to_string(working.launcher)), std::string::npos) << log;
    EXPECT_NE(log.find(" forcing running copy pid " + std::to_string(asking.launcher) + " (no child process)\n"),
              std::string::npos)
        << log;
    for (const Copy* c : {&elsewhere, &sibling}) {
        EXPECT_TRUE(platform->isAlive(c->launcher));
        EXPECT_EQ(log.find("pid " + std::to_string(c->launcher) + " "), std::string::npos) << log;
    }
}

TEST_F(CloseCopiesTest, ACopyWithAChildThatDoesNotQuitIsNeverForced) {
    copies.reserve(1);
    const std::string app = bundle("Apps/VarnokQX3.app");
    Copy& loading = start(app, "loading");
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(close(app), texts.T("err_game_running"));
    EXPECT_TRUE(platform->isAlive(loading.launcher));
    EXPECT_EQ(closerLog().find(" forcing "), std::string::npos) << closerLog();
}

}  // namespace
}  // namespace varnok::testing
