// A package folder, a channel state and package archives built with the real tar and xz, plus the
// means to stop a swap for real at one of its steps: the step runs in a child process whose
// replaced exchange or rename ends it with _exit right there, as a power cut would.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "common/subprocess.h"
#include "pkg_fixture.h"
#include "fs/hash.h"
#include "pkgswap/journal.h"
#include "pkgswap/swap.h"

namespace varnok::testing {

inline constexpr int kStopped = 77;

// Runs fn in a child process; its exit status (kStopped when a step hook ended it).
inline int inChild(const std::function<void()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        fn();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An exchange that is not available, as on a system without one.
inline Status noExchange(const Move& m) {
    return plainErr("renameat2 " + m.fromPath() + " " + m.toPath() + ": function not implemented");
}

// Renames for real until the n-th call (1-based), which does its rename and then stops the process.
inline RenameFn stopAfterRename(int n) {
    auto count = std::make_shared<int>(0);
    return [count, n](const Move& m) {
        auto r = m.rename();
        if (++*count == n) ::_exit(kStopped);
        return r;
    };
}

// Fails the n-th rename (1-based) and every later one when `andAfter` is set.
inline RenameFn failRename(int n, bool andAfter = false) {
    auto count = std::make_shared<int>(0);
    return [count, n, andAfter](const Move& m) -> Status {
        ++*count;
        if (*count == n || (andAfter && *count > n)) {
            return plainErr("rename " + m.fromPath() + " " + m.toPath() + ": permission denied");
        }
        return m.rename();
    };
}

// Everything below the test folder: names with their identities, to show that nothing changed.
inline std::vector<std::pair<std::string, FileID>> snapshot(const std::string& root) {
    std::vector<std::pair<std::string, FileID>> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        out.emplace_back(it->path().string(), idOf(it->path().string()));
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
    return out;
}

inline void copyTree(const std::string& from, const std::string& to) {
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

// Moves the folder aside (to "<folder>-moved") and puts a link to outside in its place, outside
// holding a copy of what the folder held: whoever follows the path now reaches the copy.
inline std::string redirectToCopy(const std::string& folder, const std::string& outside) {
    const std::string moved = folder + "-moved";
    if (::rename(folder.c_str(), moved.c_str()) != 0) throw std::runtime_error("rename " + folder);
    copyTree(moved, outside);
    if (::symlink(outside.c_str(), folder.c_str()) != 0) throw std::runtime_error("symlink " + folder);
    return moved;
}

// The archive at path, opened and checked the way xplat-apply opens the downloaded one.
inline VerifiedPackage verified(const std::string& path) {
    const auto h = hashFile(path);
    if (!h) throw std::runtime_error(h.error().msg);
    auto v = VerifiedPackage::open(path, h->size, h->sha256);
    if (!v) throw std::runtime_error(v.error().msg);
    return std::move(*v);
}

struct SwapFixture : StateFixture {
    std::string archive = tmp / "VarnokQX3-linux-x86_64-1.3.0.tar.xz";

    SwapFixture() {
        makePackage(pkg, "1.2.0", "current");
        buildArchive(archive, [](const std::string&) {});
    }

    // A package archive of version 1.3.0 whose source tree arrange may change first (src holds
    // the top level of the archive, VarnokQX3 inside it).
    void buildArchive(const std::string& out, const std::function<void(const std::string& src)>& arrange) {
        const std::string src = tmp / ("src-" + std::filesystem::path(out).filename().string());
        makePackage(src + "/VarnokQX3", "1.3.0", "new");
        ::symlink("../wine", (src + "/VarnokQX3/share/wine-link").c_str());
        arrange(src);
        std::vector<std::string> argv{"tar", "-cJf", out, "-C", src};
        for (const auto& e : entries(src)) argv.push_back(e);
        // The fastest xz level: the archives hold test files and at most one built program.
        auto r = runProgram(argv, RunOptions{.captureStderr = true, .env = {{"XZ_OPT", "-0"}}});
        if (!r.ok()) throw std::runtime_error("tar: " + r.err);
    }

    Result<std::string> apply(const std::string& from = "1.2.0-linux") {
        return ApplyLinux(ops, st, verified(archive), pkg, from, "1.3.0");
    }

    std::optional<SwapJournal> journal() {
        auto j = readJournal(st);
        return j ? *j : std::nullopt;
    }

    // Which package lies at p: "current", "new", or "" for nothing.
    static std::string tag(const std::string& p) {
        const std::string t = packageTag(p);
        if (t.find("current") != std::string::npos) return "current";
        if (t.find("new") != std::string::npos) return "new";
        return "";
    }

    // Entries beside the package folder other than the package itself.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        for (const auto& e : entries(parent)) {
            if (e != "VarnokQX3") out.push_back(e);
        }
        return out;
    }
};

}  // namespace varnok::testing
