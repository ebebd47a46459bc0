#include "engine/running_probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/tempdir.h"

extern char** environ;

using namespace std::string_literals;

namespace varnok {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(RunningProbe, JudgesEachLineOfAListing) {
    struct Case {
        std::string listing;
        bool want;
    } cases[] = {
        {"wine C:\\Games\\VarnokQX3\\VarnokQX3.exe", true},
        {"/opt/wine/bin/wine64-preloader /home/p/client/varnokqx3.EXE -window", true},
        {"Z:\\client\\TORMEL.exe", true},
        {"wine c:tormel.exe", true},
        {"tormel.exe", true},
        {"VarnokQX3.exe -login", true},
        {"wine VarnokQX3.exe.bak", true},
        {"sleep 100\nbash\nwine /c/VarnokQX3.exe\nps axww", true},
        // Glued to a word, or after a character that is no separator.
        {"wine myvarnokqx3.exe", false},
        {"wine _tormel.exe", false},
        {"wine -tormel.exe", false},
        {"wine .VarnokQX3.exe", false},
        {"wine\tVarnokQX3.exe", false},
        {"wine \"VarnokQX3.exe\"", false},
        // Only the first occurrence of a name is judged.
        {"xvarnokqx3.exe /c/VarnokQX3.exe", false},
        {"xvarnokqx3.exe /c/tormel.exe", true},
        // The updater's own line names the client but is no client.
        {"/opt/varnok/varnok-update prepare --root /c/VarnokQX3.exe", false},
        {"VARNOK-UPDATE verify /c/tormel.exe", false},
        {"/opt/varnok/varnok-update --root /c/VarnokQX3.exe\nwine /c/tormel.exe", true},
        {"varnokqx3.ex", false},
        {"VarnokQX3.sh", false},
        {"", false},
        {"\n\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(clientInListing(c.listing), c.want) << c.listing;
}

TEST(RunningProbe, ReadsTheProcessTableWhenPsIsMissing) {
    TempDir proc;
    writeFile(proc / "123/cmdline", "wine\0C:\\Games\\VarnokQX3.exe\0"s);
    writeFile(proc / "45/cmdline", "sleep\0" "100\0"s);
    writeFile(proc / "9x/cmdline", "");
    writeFile(proc / "self/cmdline", "wine\0Z:\\tormel.exe\0"s);
    std::filesystem::create_directories(proc / "77/cmdline");  // unreadable as a file: skipped
    std::filesystem::create_directories(proc / "88");          // no cmdline at all

    auto listing = procListing(proc.path());
    ASSERT_TRUE(listing);
    EXPECT_EQ(*listing, "wine C:\\Games\\VarnokQX3.exe \nsleep 100 \n\n");

    struct Case {
        std::string ps;
        bool clientInTable;
        bool want;
    } cases[] = {
        {"/nonexistent/ps", true, true},
        {"/nonexistent/ps", false, false},
        {"/bin/false", true, true},
        {"/bin/false", false, false},
    };
    for (const auto& c : cases) {
        writeFile(proc / "123/cmdline", c.clientInTable ? "wine\0/c/tormel.exe\0"s
                                                        : "bash\0"s);
        EXPECT_EQ(gameRunningFrom(c.ps, proc.path()), c.want) << c.ps << " " << c.clientInTable;
    }
}

TEST(RunningProbe, AnswersYesWhenItCannotLook) {
    TempDir empty, nonNumeric;
    writeFile(nonNumeric / "self/cmdline", "bash");
    for (const auto& dir : {empty.path(), nonNumeric.path(), empty / "missing"}) {
        EXPECT_FALSE(procListing(dir).has_value()) << dir;
        EXPECT_TRUE(gameRunningFrom("/nonexistent/ps", dir)) << dir;
        EXPECT_TRUE(gameRunningFrom("/bin/false", dir)) << dir;
    }
}

// A child process with a chosen argv[0]: bash replaces itself with sleep under that name.
class Child {
public:
    explicit Child(const std::string& argv0) {
        const std::string script = "exec -a \"$0\" sleep 300";
        std::vector<std::string> args{"/bin/bash", "-c", script, argv0};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, "/bin/bash", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The lines of a listing that mention a text.
std::vector<std::string> linesWith(const std::string& listing, const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        if (line.find(text) != std::string::npos) out.push_back(line);
        start = end + 1;
    }
    return out;
}

// Waits until the exec has happened: the process table shows the new name.
bool showsUp(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
        if (auto l = procListing("/proc"); l && !linesWith(*l, text).empty()) return true;
        usleep(10000);
    }
    return false;
}

TEST(RunningProbe, SeesARealClientProcessUntilItEnds) {
    TempDir td;
    const std::string exe = td / "VarnokQX3.exe";
    Child client(exe);
    ASSERT_GT(client.pid(), 0);
    ASSERT_TRUE(showsUp(exe));

    EXPECT_TRUE(GameRunning());
    for (const auto& [source, listing] :
         {std::pair{"ps", psListing("/bin/ps")}, std::pair{"proc", procListing("/proc")}}) {
        ASSERT_TRUE(listing) << source;
        auto lines = linesWith(*listing, exe);
        ASSERT_EQ(lines.size(), 1u) << source;
        EXPECT_TRUE(clientInListing(lines[0])) << source << ": " << lines[0];
    }

    client.stop();
    for (const auto& [source, listing] :
         {std::pair{"ps", psListing("/bin/ps")}, std::pair{"proc", procListing("/proc")}}) {
        ASSERT_TRUE(listing) << source;
        EXPECT_TRUE(linesWith(*listing, exe).empty()) << source;
    }
}

TEST(RunningProbe, TheUpdatersOwnProcessIsNoClient) {
    TempDir td;
    const std::string argv0 = td / "varnok-update prepare --root " + td.path() + "/VarnokQX3.exe";
    Child updater(argv0);
    ASSERT_GT(updater.pid(), 0);
    ASSERT_TRUE(showsUp(argv0));
    auto listing = psListing("/bin/ps");
    ASSERT_TRUE(listing);
    auto lines = linesWith(*listing, argv0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(clientInListing(lines[0])) << lines[0];
}

}  // namespace
}  // namespace varnok
