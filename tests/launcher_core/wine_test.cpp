// Finding Wine and what it can run, on small folder trees shaped like the real installs, and
// reading a program's machine from PE headers written here.
#include "core/wine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace varnok::launcher {
namespace {

using varnok::testing::TempDir;
using varnok::testing::writeFile;

void executable(const std::string& path) {
    writeFile(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
}

// Files of a Wine install below a prefix; names ending in "*" are executable.
void lay(const std::string& prefix, const std::vector<std::string>& files) {
    for (const auto& f : files) {
        if (f.ends_with('*')) {
            executable(prefix + "/" + f.substr(0, f.size() - 1));
        } else {
            writeFile(prefix + "/" + f, "");
        }
    }
}

TEST(FindWine, ThirtyTwoBitPartFromTheFilesOfTheWineFound) {
    const struct {
        const char* name;
        std::vector<std::string> files;  // below the prefix; bin/wine* is always there
        bool runs32;
    } cases[] = {
        {"Debian, 64-bit only (its i386-windows holds one unrelated DLL)",
         {"lib/wine/wine64*", "lib/wine/wineserver64*", "lib/x86_64-linux-gnu/wine/x86_64-windows/ntdll.dll",
          "lib/x86_64-linux-gnu/wine/i386-windows/zlib1.dll"},
         false},
        {"Debian with wine32", {"lib/wine/wine64*", "lib/wine/wine*", "lib/x86_64-linux-gnu/wine/x86_64-windows/ntdll.dll"},
         true},
        {"Debian, the 32-bit loader not executable", {"lib/wine/wine64*", "lib/wine/wine"}, false},
        {"upstream, both halves",
         {"lib/wine/x86_64-windows/ntdll.dll", "lib/wine/i386-windows/ntdll.dll", "lib/wine/i386-unix/ntdll.so"}, true},
        {"upstream, 64-bit only", {"lib/wine/x86_64-windows/ntdll.dll", "lib/wine/x86_64-unix/ntdll.so"}, false},
        {"upstream, an i386-windows without its core", {"lib/wine/x86_64-windows/ntdll.dll", "lib/wine/i386-windows/zlib1.dll"},
         false},
        {"WineHQ split over lib and lib64", {"lib64/wine/x86_64-windows/ntdll.dll", "lib/wine/i386-windows/ntdll.dll"}, true},
        {"Fedora, 64-bit only", {"lib64/wine/x86_64-windows/ntdll.dll"}, false},
        {"nothing beside the loader", {}, false},
    };
    for (const auto& c : cases) {
        TempDir t;
        const std::string pkg = t / "pkg";
        lay(pkg + "/wine", c.files);
        executable(pkg + "/wine/bin/wine");
        const auto w = findWine(pkg, {});
        ASSERT_TRUE(w) << c.name;
        EXPECT_EQ(w->loader, pkg + "/wine/bin/wine") << c.name;
        EXPECT_EQ(w->runs32, c.runs32) << c.name;
    }
}

// The system's wine is a chain of links (Debian: /usr/bin/wine -> /etc/alternatives/wine ->
// /usr/bin/wine-stable; elsewhere a link into /opt): the files checked are those of the folder the
// loader really lies in, while the command run stays the name found. The wineserver is taken from
// beside the real loader when there is none beside the name.
TEST(FindWine, LinksAreFollowedToTheInstallButTheLoaderKeepsItsName) {
    TempDir t;
    lay(t / "opt/wine-stable", {"bin/wine*", "bin/wineserver*", "lib/wine/i386-windows/ntdll.dll"});
    std::filesystem::create_directories(t / "usr/bin");
    std::filesystem::create_directory_symlink(t / "opt/wine-stable", t / "alt");
    std::filesystem::create_symlink(t / "alt/bin/wine", t / "usr/bin/wine");
    const auto w = findWine(t / "nopkg", {{"PATH", t / "usr/bin"}});
    ASSERT_TRUE(w);
    EXPECT_EQ(w->loader, t / "usr/bin/wine");
    EXPECT_TRUE(w->runs32);
    EXPECT_EQ(w->server, std::filesystem::canonical(t / "opt/wine-stable/bin/wineserver").string());
}

TEST(FindWine, ThePackagesOwnWineFirstThenThePath) {
    const struct {
        const char* name;
        std::vector<std::string> files;  // below the temporary folder
        std::string path;                // PATH, with @ for the temporary folder; "-" unset
        std::string loader;              // "" none
        std::string server;
    } cases[] = {
        {"the package's own", {"pkg/wine/bin/wine*", "pkg/wine/bin/wineserver*", "a/wine*"}, "@/a",
         "pkg/wine/bin/wine", "pkg/wine/bin/wineserver"},
        {"the package's, not executable", {"pkg/wine/bin/wine", "a/wine*"}, "@/a", "a/wine", ""},
        {"the first on the path", {"a/x", "b/wine*", "b/wineserver*", "c/wine*"}, "@/a:@/b:@/c", "b/wine", "b/wineserver"},
        {"a folder named wine, a file not executable", {"a/wine/x", "b/wine", "c/wine*"}, "@/a:@/b:@/c", "c/wine", ""},
        {"relative and empty entries are skipped", {"wine*"}, ":.:bin", "", ""},
        {"no path", {"a/wine*"}, "-", "", ""},
        {"none at all", {}, "@/a:/nonexistent", "", ""},
    };
    for (const auto& c : cases) {
        TempDir t;
        lay(t.path(), c.files);
        Environment env;
        if (c.path != "-") {
            std::string p = c.path;
            for (size_t at; (at = p.find('@')) != std::string::npos;) p.replace(at, 1, t.path());
            env["PATH"] = p;
        }
        // A relative entry would find the wine in the working folder.
        const auto here = std::filesystem::current_path();
        std::filesystem::current_path(t.path());
        const auto w = findWine(t / "pkg", env);
        std::filesystem::current_path(here);
        if (c.loader.empty()) {
            EXPECT_FALSE(w) << c.name << ": " << w->loader;
            continue;
        }
        ASSERT_TRUE(w) << c.name;
        EXPECT_EQ(w->loader, t / c.loader) << c.name;
        EXPECT_EQ(w->server, c.server.empty() ? "" : t / c.server) << c.name;
    }
}

// An MS-DOS header pointing at a PE header with that machine.
std::string pe(uint16_t machine, uint32_t at = 0x80) {
    std::string b(at + 24, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    for (int i = 0; i < 4; ++i) b[0x3c + size_t(i)] = char((at >> (8 * i)) & 0xff);
    b.replace(at, 4, std::string("PE\0\0", 4));
    b[at + 4] = char(machine & 0xff);
    b[at + 5] = char(machine >> 8);
    return b;
}

TEST(PeKind, TheMachineOfTheHeaderOrUnknown) {
    const std::string x64 = pe(0x8664);
    const struct {
        const char* name;
        std::string bytes;
        PeKind kind;
    } cases[] = {
        {"x86", pe(0x14c), PeKind::x86},
        {"x86-64", x64, PeKind::x64},
        {"header far out", pe(0x8664, 40000), PeKind::x64},
        {"ARM64", pe(0xaa64), PeKind::unknown},
        {"not MZ", "ZM" + x64.substr(2), PeKind::unknown},
        {"no PE signature", std::string(x64).replace(0x80, 4, "PE00"), PeKind::unknown},
        {"truncated in the MS-DOS header", x64.substr(0, 0x3e), PeKind::unknown},
        {"truncated in the machine field", x64.substr(0, 0x80 + 5), PeKind::unknown},
        {"offset beyond the end", pe(0x8664, 0x80).replace(0x3c, 4, std::string("\xff\xff\x00\x00", 4)), PeKind::unknown},
        {"offset into the MS-DOS header", std::string(x64).replace(0x3c, 4, std::string("\x3c\x00\x00\x00", 4)),
         PeKind::unknown},
        {"offset near 4 GiB", std::string(x64).replace(0x3c, 4, std::string("\xfe\xff\xff\xff", 4)), PeKind::unknown},
        {"header past what is read", pe(0x8664, 70000), PeKind::unknown},
        {"empty", "", PeKind::unknown},
    };
    for (const auto& c : cases) {
        TempDir t;
        writeFile(t / "VarnokQX3.exe", c.bytes);
        EXPECT_EQ(peKind(t / "VarnokQX3.exe"), c.kind) << c.name;
    }
}

TEST(PeKind, NothingButARegularFileIsRead) {
    TempDir t;
    writeFile(t / "real.exe", pe(0x8664));
    ASSERT_EQ(peKind(t / "real.exe"), PeKind::x64);
    ASSERT_EQ(::mkfifo((t / "fifo.exe").c_str(), 0600), 0);
    std::filesystem::create_symlink(t / "real.exe", t / "link.exe");
    std::filesystem::create_directory(t / "dir.exe");
    for (const char* name : {"fifo.exe", "link.exe", "dir.exe", "missing.exe"}) {
        EXPECT_EQ(peKind(t / name), PeKind::unknown) << name;  // a FIFO must not block
    }
}

}  // namespace
}  // namespace varnok::launcher
