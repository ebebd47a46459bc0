/*
 * Checks how a running game client is recognised from the command lines of processes. The common
 * form is a listing with one process per line, which procListing builds from a process table
 * directory and psListing from the output of ps, and which clientInListing judges. gameRunningFrom
 * lets a readable table decide, falls back to ps, and answers yes if neither can be read. Fixed
 * texts, made-up tables and scripts posing as ps cover these rules first; real child processes
 * then run against /proc and /bin/ps. Those tests start a child, poll with showsUp until it is
 * listed, and only then judge the listings.
 */
#include "engine/running_probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/pid_namespace.h"
#include "support/tempdir.h"

// POSIX leaves this declaration to the program. The children are spawned with it, so they get the
// environment as it is at that moment.
extern char** environ;

using namespace std::string_literals;

namespace varnok {
namespace {

using testing::inPidNamespace;
using testing::TempDir;
using testing::writeFile;

// A name counts at the start of a line or after a space, slash, backslash or colon, in any letter
// case, and what follows it does not matter, so VarnokQX3.exe.bak counts. Each name is searched
// for by itself: a glued varnokqx3.exe hides a later one in the same line, but not a later
// tormel.exe.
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

// The lines of a listing, in ascending order (the process table is read in its own order).
std::vector<std::string> sortedLines(const std::string& listing) {
    std::vector<std::string> out;
    size_t start = 0;
    // Empty lines inside the listing are kept, but the final newline adds none: "\nsleep 100\n"
    // gives "" and "sleep 100". A last line without a newline is taken up to the end of the text.
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        out.push_back(listing.substr(start, end - start));
        start = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A stand-in for ps that prints a fixed listing.
std::string fakePs(const TempDir& dir, const std::string& name, const std::string& listing) {
    const std::string p = dir / name;
    // The listing sits in single quotes, so it must not contain one itself. Passing it through %s
    // keeps its backslashes from being read as escapes.
    writeFile(p, "#!/bin/sh\nprintf '%s\\n' '" + listing + "'\n");
    // Without the execute bit the script could not be started as a program.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
}

TEST(RunningProbe, TheProcessTableDecidesAndPsStandsInWhenItCannotBeRead) {
    TempDir proc, bin, empty;
    // Arguments end in NUL bytes as in the real table. The s suffix keeps the whole literal; a
    // plain C string would stop at the first NUL.
    writeFile(proc / "123/cmdline", "wine\0C:\\Games\\VarnokQX3.exe\0"s);
    // The literal is split because "\0100" would be read as the octal escape \010 followed by 0,
    // not as a NUL and then 100.
    writeFile(proc / "45/cmdline", "sleep\0" "100\0"s);
    writeFile(proc / "9x/cmdline", "");
    // This entry names a client but is no process number. The expected listing below has no line
    // for it.
    writeFile(proc / "self/cmdline", "wine\0Z:\\tormel.exe\0"s);
    std::filesystem::create_directories(proc / "77/cmdline");  // unreadable as a file: skipped
    std::filesystem::create_directories(proc / "88");          // no cmdline at all

    auto listing = procListing(proc.path());
    ASSERT_TRUE(listing);
    // back() on an empty string is undefined, so this has to stop the test before the next check.
    ASSERT_FALSE(listing->empty());
    EXPECT_EQ(listing->back(), '\n');
    // The NULs between arguments come out as spaces and the one at the end leaves no trace: wine
    // and the path become one line without a trailing space.
    EXPECT_EQ(sortedLines(*listing), (std::vector<std::string>{"", "sleep 100", "wine C:\\Games\\VarnokQX3.exe"}));

    // The two scripts give opposite answers, so a row in which ps and the table disagree shows
    // which of them decided.
    const std::string psClient = fakePs(bin, "ps-client", "bash\nwine /c/VarnokQX3.exe");
    const std::string psNone = fakePs(bin, "ps-none", "bash\nsleep 100");
    struct Case {
        std::string ps, table;
        bool clientInTable;
        bool want;
    } cases[] = {
        // A readable table decides whatever ps would say.
        {"/nonexistent/ps", proc.path(), true, true},
        {"/nonexistent/ps", proc.path(), false, false},
        {"/bin/false", proc.path(), true, true},
        {"/bin/false", proc.path(), false, false},
        {psNone, proc.path(), true, true},
        {psClient, proc.path(), false, false},
        // Without a table ps decides.
        {psClient, empty.path(), false, true},
        {psNone, empty.path(), false, false},
        {psNone, proc / "missing", false, false},
    };
    for (const auto& c : cases) {
        // Entry 123 is rewritten for each row, so no row depends on the one before. The client
        // named under self stays in place throughout, and the rows that expect no client prove
        // that it does not count.
        writeFile(proc / "123/cmdline", c.clientInTable ? "wine\0/c/tormel.exe\0"s
                                                        : "bash\0"s);
        EXPECT_EQ(gameRunningFrom(c.ps, c.table), c.want) << c.ps << " " << c.table << " " << c.clientInTable;
    }
}

// A table without a single numbered entry counts as unreadable, not as a system with no processes.
// With ps missing or failing as well, the answer must be yes.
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
        // After bash -c and the script, the next argument becomes $0, so the name arrives without
        // quoting, whatever it contains. exec keeps the process id, so pid_ still refers to the
        // right process when it is stopped.
        const std::string script = "exec -a \"$0\" sleep 300";
        std::vector<std::string> args{"/bin/bash", "-c", script, argv0};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must neither change nor go away
        // before posix_spawn returns.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns an error number and may leave the id undefined on failure, hence the
        // reset to -1.
        if (posix_spawn(&pid_, "/bin/bash", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    void stop() {
        // This makes a second call harmless, as when the destructor follows an explicit stop. It
        // also keeps kill from ever getting -1, which would signal every process the user may
        // signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        // Waiting makes sure the process has really ended, and been reaped, before the caller
        // takes its next listing.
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
    // 500 rounds with 10 ms of sleep each give the process about 5 seconds to appear before the
    // wait is given up.
    for (int i = 0; i < 500; ++i) {
        if (auto l = procListing("/proc"); l && !linesWith(*l, text).empty()) return true;
        usleep(10000);
    }
    return false;
}

TEST(RunningProbe, SeesARealClientProcessUntilItEnds) {
    TempDir td;
    const std::string exe = td / "VarnokQX3.exe";
    // Each failed look has its own number, named below.
    const int failed = inPidNamespace([&]() -> int {
        Child client(exe);
        if (client.pid() <= 0 || !showsUp(exe)) return 1;
        if (!GameRunning()) return 2;
        // Both sources are checked, since GameRunning alone would not reveal that one of them
        // fails to show the client.
        for (const auto& listing : {psListing("/bin/ps"), procListing("/proc")}) {
            if (!listing) return 3;
            auto lines = linesWith(*listing, exe);
            if (lines.size() != 1 || !clientInListing(lines[0])) return 4;
        }
        client.stop();
        for (const auto& listing : {psListing("/bin/ps"), procListing("/proc")}) {
            if (!listing || !linesWith(*listing, exe).empty()) return 5;
        }
        return GameRunning() ? 6 : 0;
    });
    // The number returned above is the index into this list, so 4 means that a listing does not
    // show the client exactly once. The texts must stay in step with the return values.
    const char* what[] = {"",
                          "the stand-in did not start",
                          "the probe did not see it",
                          "a listing could not be had",
                          "a listing does not show it once as a client",
                          "a listing still shows it after it ended",
                          "the probe still sees a client after it ended"};
    ASSERT_GE(failed, 0) << "no PID namespace";
    EXPECT_EQ(failed, 0) << (failed < 7 ? what[failed] : "unknown");
}

// A process with exactly this argument list: bash waiting on a pipe the test holds open.
class ArgvChild {
public:
    // Unlike Child, this process never replaces itself: read is built into bash, so the argument
    // list stays exactly as given for as long as read waits for input.
    explicit ArgvChild(std::vector<std::string> args) {
        int p[2];
        // O_CLOEXEC keeps the child from inheriting either end as such; only the copy made on
        // descriptor 0 survives the exec. If the child held the write end too, closing hold_ would
        // not end its input.
        if (pipe2(p, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        if (posix_spawn(&pid_, "/bin/bash", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[0]);
        // As long as this end is open and nothing is written, read keeps waiting. Closing it would
        // give bash end of input and let it exit.
        hold_ = p[1];
    }
    ~ArgvChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (hold_ >= 0) close(hold_);
    }
    // A copy would kill the same process and close the same descriptor twice, so the test keeps
    // these objects behind unique_ptr.
    ArgvChild(const ArgvChild&) = delete;
    ArgvChild& operator=(const ArgvChild&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

TEST(RunningProbe, TheProcessTableListsWhatPsPrints) {
    // ps prints letters beyond ASCII as they are only in a UTF-8 locale.
    const char* oldLocale = getenv("LC_ALL");
    // The value is copied because setenv may invalidate the pointer from getenv. After that the
    // old pointer serves only to tell an unset variable from an empty one.
    const std::string keep = oldLocale ? oldLocale : "";
    setenv("LC_ALL", "C.UTF-8", 1);
    // A destructor does the restoring, so it also happens when a failed ASSERT leaves the test
    // early.
    struct Restore {
        const char* old;
        std::string value;
        ~Restore() { old ? setenv("LC_ALL", value.c_str(), 1) : unsetenv("LC_ALL"); }
    } restore{oldLocale, keep};

    TempDir td;
    // The path of the temporary folder is part of every argv[0], which lets linesWith pick out
    // just these children.
    const std::string mark = td / "odd";
    const std::string script = "read -r _";
    struct Case {
        std::vector<std::string> argv;
        std::string line;  // as ps prints it
    } cases[] = {
        {{mark + "-1", "-c", script, "a  b", "", "x\ny", "ünï€ ✓", "end", ""},
         mark + "-1 -c read -r _ a  b  x y ünï€ ✓ end"},
        {{mark + "-2\nwine", "-c", script, " lead", "trail ", "\n"},
         mark + "-2 wine -c read -r _  lead trail   "},
        {{mark + "-3 /c/Ünïcødé", "-c", script, "", "", ""},
         mark + "-3 /c/Ünïcødé -c read -r _"},
        {{mark + "-4", "-c", script, "", "mid", "\n\n", "last\n"},
         mark + "-4 -c read -r _  mid    last "},
    };
    std::vector<std::unique_ptr<ArgvChild>> children;
    std::vector<std::string> want;
    for (const auto& c : cases) {
        children.push_back(std::make_unique<ArgvChild>(c.argv));
        ASSERT_GT(children.back()->pid(), 0);
        want.push_back(c.line);
    }
    // The table and ps may list processes in different orders, so all three lists are sorted
    // before they are compared.
    std::sort(want.begin(), want.end());
    for (const auto& c : cases) ASSERT_TRUE(showsUp(c.line));

    auto table = procListing("/proc");
    auto ps = psListing("/bin/ps");
    ASSERT_TRUE(table);
    ASSERT_TRUE(ps);
    auto fromTable = linesWith(*table, mark);
    auto fromPs = linesWith(*ps, mark);
    std::sort(fromTable.begin(), fromTable.end());
    std::sort(fromPs.begin(), fromPs.end());
    // ps is first held to the lines written out by hand, so that the comparison after it cannot
    // pass with both sources wrong in the same way.
    EXPECT_EQ(fromPs, want);
    EXPECT_EQ(fromTable, fromPs);
}

TEST(RunningProbe, TheUpdatersOwnProcessIsNoClient) {
    TempDir td;
    // This is one single argument that reads like a full command line. The client name in it
    // follows a slash and would count, were it not for varnok-update in the same line.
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
