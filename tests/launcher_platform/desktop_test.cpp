// What the backend reads from the environment, and starting the file manager.
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>

#include "gui_fixture.h"

namespace varnok::testing {
namespace {

using namespace std::chrono_literals;

// The list must name each variable the tests below change. Environment saves and restores only
// these, so one set without being listed here would leak into later tests of the same process.
const char* const kVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "XDG_DATA_HOME", "HOME", "PATH",
                                  "FAKE_OPEN_DIR"};

// Sets variables for one test and puts every one of kVariables back afterwards.
class Environment {
public:
    // A variable that is unset gets no entry in saved_, while one set to the empty string gets an
    // empty entry, so the destructor can tell the two apart.
    Environment() {
        for (const char* name : kVariables)
            if (const char* v = std::getenv(name)) saved_[name] = v;
    }
    ~Environment() {
        for (const char* name : kVariables) {
            auto it = saved_.find(name);
            if (it == saved_.end()) unsetenv(name);
            else setenv(name, it->second.c_str(), 1);
        }
    }
    // Applies changes on top of the current environment: nullopt removes a variable, an empty
    // string sets it to empty, and variables not in the map keep their value.
    void set(const std::map<std::string, std::optional<std::string>>& values) {
        for (const auto& [name, value] : values) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::string> saved_;
};

// The GTK backend's facts need no display; AppKit makes its application, which opens one.
class DesktopTest : public ::testing::Test {
protected:
    // A failed assertion here ends SetUp before the platform exists, and GoogleTest then does not
    // run the test body.
    void SetUp() override {
        if (kBackend == Backend::appkit) {
            ASSERT_EQ(ensureDisplay(), Display::running);
        }
        platform = makeTestPlatform();
    }
    // Declared before platform, so it is destroyed after it: the platform still sees the test's
    // variables while it is torn down.
    Environment env;
    std::unique_ptr<launcher::Platform> platform;
};

// The Linux desktop's rules (locale variables, XDG folders); AppKit asks NSLocale and
// NSHomeDirectory instead, as it does on a Mac.
#define SKIP_UNLESS_LINUX_DESKTOP_RULES()                          \
    if (kBackend != Backend::gtk) {                                \
        GTEST_SKIP() << "the GTK backend's Linux desktop rules";   \
    }


struct LanguageCase {
    // Becomes the suffix of the test's name, so it has to be unique in the suite and made of
    // letters, digits and underscores.
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> expected;
};

class LanguageTest : public DesktopTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(LanguageTest, PreferredLanguagesFollowTheLocaleVariables) {
    SKIP_UNLESS_LINUX_DESKTOP_RULES();
    // The locale of whoever runs the tests must not show through, so all four variables are
    // removed before the case adds its own.
    std::map<std::string, std::optional<std::string>> clean = {
        {"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", std::nullopt}};
    env.set(clean);
    env.set(GetParam().env);
    // The platform was made in SetUp, before these variables changed, so this passes only if they
    // are read at the time of the call.
    EXPECT_EQ(platform->preferredLanguages(), GetParam().expected);
}

// Expected lists have no duplicates. In ModifiersAndEncodingsStripped, LANGUAGE gives de_DE and
// sr_RS, and LANG then reduces to de_DE again, which is not repeated.
INSTANTIATE_TEST_SUITE_P(
    Settings, LanguageTest,
    ::testing::Values(
        LanguageCase{"Nothing", {}, {}},
        LanguageCase{"LangOnly", {{"LANG", "de_AT.UTF-8"}}, {"de_AT"}},
        LanguageCase{"LanguageListFirstThenTheLocale",
                     {{"LANGUAGE", "fr_CH:de"}, {"LANG", "en_US.UTF-8"}},
                     {"fr_CH", "de", "en_US"}},
        LanguageCase{"AllCategoriesInOrder",
                     {{"LC_ALL", "pt_BR.UTF-8"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "es_ES.ISO-8859-1"}},
                     {"pt_BR", "it_IT", "es_ES"}},
        LanguageCase{"ModifiersAndEncodingsStripped",
                     {{"LANGUAGE", "de_DE@euro:sr_RS.UTF-8@latin"}, {"LANG", "de_DE.UTF-8@euro"}},
                     {"de_DE", "sr_RS"}},
        LanguageCase{"CAndPosixAndEmptyEntriesSkipped",
                     {{"LANGUAGE", "::C:nl_NL:"}, {"LC_ALL", ""}, {"LC_MESSAGES", "POSIX"}, {"LANG", "C.UTF-8"}},
                     {"nl_NL"}}),
    [](const auto& c) { return c.param.name; });

struct DataDirCase {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::string dataDir;
    std::string installDir;
};

class DataDirTest : public DesktopTest, public ::testing::WithParamInterface<DataDirCase> {};

TEST_P(DataDirTest, FoldersFollowXdgRulesAndHome) {
    SKIP_UNLESS_LINUX_DESKTOP_RULES();
    env.set(GetParam().env);
    EXPECT_EQ(platform->defaultDataDir(), GetParam().dataDir);
    EXPECT_EQ(platform->defaultInstallDir(), GetParam().installDir);
}

// XDG_DATA_HOME counts only when it is an absolute path; unset, empty and "daten" all fall back to
// .local/share under HOME. The install folder depends on HOME alone. A trailing slash, as in
// "/home/anna/", must not end up doubled in the result.
INSTANTIATE_TEST_SUITE_P(
    Settings, DataDirTest,
    ::testing::Values(
        DataDirCase{"XdgDataHome",
                    {{"XDG_DATA_HOME", "/srv/daten"}, {"HOME", "/home/anna"}},
                    "/srv/daten/VarnokQX3",
                    "/home/anna/Applications"},
        DataDirCase{"NoXdgDataHome",
                    {{"XDG_DATA_HOME", std::nullopt}, {"HOME", "/home/anna"}},
                    "/home/anna/.local/share/VarnokQX3",
                    "/home/anna/Applications"},
        DataDirCase{"EmptyXdgDataHome",
                    {{"XDG_DATA_HOME", ""}, {"HOME", "/home/anna/"}},
                    "/home/anna/.local/share/VarnokQX3",
                    "/home/anna/Applications"},
        DataDirCase{"RelativeXdgDataHomeIgnored",
                    {{"XDG_DATA_HOME", "daten"}, {"HOME", "/home/anna"}},
                    "/home/anna/.local/share/VarnokQX3",
                    "/home/anna/Applications"}),
    [](const auto& c) { return c.param.name; });

TEST_F(DesktopTest, WithoutHomeTheFoldersComeFromThePasswordDatabase) {
    SKIP_UNLESS_LINUX_DESKTOP_RULES();
    env.set({{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(platform->defaultDataDir(), std::string(pw->pw_dir) + "/.local/share/VarnokQX3");
}

TEST_F(DesktopTest, MachineFacts) {
    EXPECT_FALSE(platform->isAppleSilicon());
    std::string self = platform->executablePath();
    EXPECT_EQ(std::filesystem::path(self).filename(), "test_launcher_platform");
    // Holds only for an absolute path with no symlinks or dot segments left in it.
    EXPECT_EQ(self, std::filesystem::canonical(self).string());
    platform->setNoWindowRestoration();  // a no-op here, but callable
}

// A zombie keeps its /proc entry until it is collected, so this turns true only after the process
// has ended and been reaped.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    return !stat;
}

// A stand-in xdg-open that reports its argument and pid, then waits for the test's word.
TEST_F(DesktopTest, OpenFolderStartsXdgOpenWithThePathAndDoesNotWaitForIt) {
    TempDir dir;
    std::string bin = dir / "bin";
    // The order of the script's steps matters. The argument is written before the pid, and the pid
    // is renamed into place, so once "pid" exists both files are complete. Opening the gate for
    // reading then blocks until the test opens it for writing.
    writeFile(bin + "/xdg-open",
              "#!/bin/sh\n"
              "printf '%s' \"$1\" > \"$FAKE_OPEN_DIR/arg\"\n"
              "echo $$ > \"$FAKE_OPEN_DIR/pid.new\" && mv \"$FAKE_OPEN_DIR/pid.new\" \"$FAKE_OPEN_DIR/pid\"\n"
              "read line < \"$FAKE_OPEN_DIR/gate\"\n");
    ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "gate").c_str(), 0600), 0);
    env.set({{"PATH", bin + ":" + std::getenv("PATH")}, {"FAKE_OPEN_DIR", dir.path()}});

    // If the path went through a shell, the $(...) part would run and create "pwned"; the spaces,
    // semicolon and quotes would also break up the argument.
    const std::string folder = dir / ("Mein Spiel; $(touch " + dir / "pwned" + ") 'x'");
    platform->openFolder(folder);

    // openFolder has returned while xdg-open still waits at the gate.
    for (int i = 0; i < 3000 && !exists(dir / "pid"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(exists(dir / "pid"));
    pid_t pid = std::stoi(readFile(dir / "pid"));
    EXPECT_FALSE(gone(pid));
    EXPECT_EQ(readFile(dir / "arg"), folder);
    EXPECT_FALSE(exists(dir / "pwned"));
    // A process whose session id equals its own pid is a session leader.
    EXPECT_EQ(getsid(pid), pid) << "xdg-open should lead a session of its own";

    {
        // Closing the stream at the end of this block flushes the line, which lets the script's
        // read finish and the script exit.
        std::ofstream gate(dir / "gate");
        gate << "go\n";
    }
    // Once it ends it is reaped, not left a zombie.
    for (int i = 0; i < 3000 && !gone(pid); ++i) std::this_thread::sleep_for(10ms);
    // The test never waits for this pid itself, so the entry disappears only if the process is
    // collected elsewhere.
    EXPECT_TRUE(gone(pid));
}

}  // namespace
}  // namespace varnok::testing
