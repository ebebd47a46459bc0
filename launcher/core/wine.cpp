#include "core/wine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "fs/paths.h"
#include "fs/read_bounded.h"

namespace varnok::launcher {

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool isFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the Wine whose loader this is can run 32-bit Windows programs. What is checked, from
// the folder the loader really lies in (links resolved: /usr/bin/wine is an alternatives link):
// - Debian and Ubuntu: the wrapper in bin/ runs lib/wine/wine, the 32-bit loader of the
//   wine32:i386 package, when it is there, else lib/wine/wine64. So with lib/wine/wine64
//   beside, the answer is whether lib/wine/wine is there.
// - Upstream builds (WineHQ's packages, Fedora, Arch, a Wine shipped in the package): the Windows
//   side of each architecture lies in <lib>/wine/<arch>-windows (lib, lib64 or lib32). 32-bit
//   programs need i386-windows/ntdll.dll, the 32-bit core every program loads; the folder alone
//   proves nothing, since Debian's 64-bit package ships an i386-windows holding one unrelated DLL.
bool canRun32(const std::string& real) {
    const std::string prefix = parentDir(parentDir(real));
    const std::string debian = join(prefix, "lib/wine");
    if (isExecutableFile(join(debian, "wine64"))) return isExecutableFile(join(debian, "wine"));
    for (const char* lib : {"lib/wine", "lib64/wine", "lib32/wine"}) {
        if (isFile(join(join(prefix, lib), "i386-windows/ntdll.dll"))) return true;
    }
    return false;
}

WineRuntime runtimeOf(const std::string& loader) {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(loader, ec);
    const std::string real = ec ? loader : resolved.string();
    WineRuntime w;
    w.loader = loader;
    w.runs32 = canRun32(real);
    // Beside the name found (Debian links both), else beside the real loader.
    for (const std::string& dir : {parentDir(loader), parentDir(real)}) {
        if (const std::string server = join(dir, "wineserver"); isExecutableFile(server)) {
            w.server = server;
            break;
        }
    }
    return w;
}

uint32_t le(const std::string& b, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint32_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

}  // namespace

std::optional<WineRuntime> findWine(const std::string& packageDir, const Environment& env) {
    if (const std::string own = join(packageDir, "wine/bin/wine"); isExecutableFile(own)) return runtimeOf(own);
    const auto path = env.find("PATH");
    if (path == env.end()) return std::nullopt;
    const std::string_view dirs = path->second;
    for (size_t from = 0; from <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', from), dirs.size());
        const std::string_view dir = dirs.substr(from, end - from);
        from = end + 1;
        // An empty or relative entry names the working folder, which is no place to take a
        // program from.
        if (!dir.starts_with('/')) continue;
        if (const std::string wine = join(dir, "wine"); isExecutableFile(wine)) return runtimeOf(wine);
    }
    return std::nullopt;
}

PeKind peKind(const std::string& exe) {
    // The PE header sits where the MS-DOS header's e_lfanew (at 0x3c) says; real programs keep it
    // within the first few hundred bytes.
    constexpr size_t kLimit = 65536;
    const auto bytes = readBounded(exe, kLimit, true);
    if (!bytes || bytes->size() < 0x40 || bytes->compare(0, 2, "MZ") != 0) return PeKind::unknown;
    const size_t at = le(*bytes, 0x3c, 4);
    if (at < 0x40 || at > bytes->size() || bytes->size() - at < 6) return PeKind::unknown;
    if (bytes->compare(at, 4, std::string_view("PE\0\0", 4)) != 0) return PeKind::unknown;
    switch (le(*bytes, at + 4, 2)) {
        case 0x14c: return PeKind::x86;
        case 0x8664: return PeKind::x64;
        default: return PeKind::unknown;
    }
}

}  // namespace varnok::launcher
