// The calls only macOS has. Built on Apple's systems only; system_linux.cpp stands in elsewhere.
// Each function says what it relies on of Apple's documented behaviour.
#import <AppKit/AppKit.h>
#import <Carbon/Carbon.h>
#import <CoreServices/CoreServices.h>
#include <errno.h>
#include <fcntl.h>
#include <libproc.h>
#include <signal.h>
#include <stdio.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <sys/stat.h>
#include <sys/sysctl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pool.h"
#include "system.h"

namespace varnok::launcher::darwin_backend::system {

namespace {

constexpr int kMaxPids = 16384;
constexpr int kMaxChildren = 1024;

// libproc's list calls answer how many ids they wrote; ids below 1 are never processes.
std::vector<int> pidsFrom(const std::vector<pid_t>& buffer, int count) {
    std::vector<int> out;
    if (count < 1) return out;
    const size_t filled = std::min(buffer.size(), size_t(count));
    for (size_t i = 0; i < filled; ++i)
        if (buffer[i] > 0) out.push_back(int(buffer[i]));
    return out;
}

}  // namespace

bool processAlive(int pid) {
    // kill() with 0 or a negative id would address whole process groups.
    if (pid < 1) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A zombie has ended; another user's process may not be readable, and still exists.
    struct proc_bsdshortinfo info;
    const int n = proc_pidinfo(pid, PROC_PIDT_SHORTBSDINFO, 0, &info, sizeof info);
    if (n == int(sizeof info)) return info.pbsi_status != SZOMB;
    return true;
}

std::vector<int> allPids() {
    std::vector<pid_t> buffer(kMaxPids, 0);
    const int answer = proc_listallpids(buffer.data(), int(buffer.size() * sizeof(pid_t)));
    return pidsFrom(buffer, answer);
}

std::vector<int> childPids(int pid) {
    if (pid < 1) return {};
    std::vector<pid_t> buffer(kMaxChildren, 0);
    const int answer = proc_listchildpids(pid, buffer.data(), int(buffer.size() * sizeof(pid_t)));
    return pidsFrom(buffer, answer);
}

std::optional<std::string> pidPath(int pid) {
    if (pid < 1) return std::nullopt;
    char buffer[PROC_PIDPATHINFO_MAXSIZE] = {};
    if (proc_pidpath(pid, buffer, sizeof buffer) < 1) return std::nullopt;
    return std::string(buffer);
}

// KERN_PROCARGS2 gives argc, the executable path, padding NULs, then the argc arguments (each
// NUL-terminated) and the environment; only the arguments are read, joined by blanks as ps does.
std::optional<std::string> commandLine(int pid) {
    if (pid < 1) return std::nullopt;
    int argmax = 0;
    size_t size = sizeof argmax;
    int mibMax[2] = {CTL_KERN, KERN_ARGMAX};
    if (sysctl(mibMax, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0) return std::nullopt;
    std::vector<char> buf(static_cast<size_t>(argmax));
    size = buf.size();
    int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
    if (sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return std::nullopt;
    int argc = 0;
    std::memcpy(&argc, buf.data(), sizeof argc);
    size_t at = sizeof argc;
    while (at < size && buf[at] != '\0') ++at;  // the executable path
    while (at < size && buf[at] == '\0') ++at;  // its padding
    std::string line;
    for (int i = 0; i < argc && at < size; ++i) {
        const size_t start = at;
        while (at < size && buf[at] != '\0') ++at;
        if (i > 0) line += ' ';
        line.append(buf.data() + start, at - start);
        ++at;
    }
    return line;
}

std::vector<Platform::RunningApp> runningApplications(const std::string& bundleID) {
    AutoreleasePool pool;
    std::vector<Platform::RunningApp> out;
    NSArray* apps = [NSRunningApplication runningApplicationsWithBundleIdentifier:toNSString(bundleID)];
    for (NSUInteger i = 0; i < [apps count]; ++i) {
        NSRunningApplication* app = [apps objectAtIndex:i];
        Platform::RunningApp entry;
        entry.pid = int([app processIdentifier]);
        if (NSURL* url = [app bundleURL]) entry.bundlePath = toStdString([url path]);
        out.push_back(entry);
    }
    return out;
}

// A quit request the application may answer (NSApplicationDelegate's applicationShouldTerminate:).
void terminateApp(int pid) {
    AutoreleasePool pool;
    [[NSRunningApplication runningApplicationWithProcessIdentifier:pid_t(pid)] terminate];
}

void forceTerminateApp(int pid) {
    AutoreleasePool pool;
    [[NSRunningApplication runningApplicationWithProcessIdentifier:pid_t(pid)] forceTerminate];
}

// hw.optional.arm64 is 1 on Apple silicon, also for a process Rosetta translates; an Intel Mac
// has no such key, and the query fails.
bool isAppleSilicon() {
    int value = 0;
    size_t size = sizeof value;
    return sysctlbyname("hw.optional.arm64", &value, &size, nullptr, 0) == 0 && value == 1;
}

// The game reads the pickup key by its scan code; on an Austrian ANSI keyboard the key at
// virtual key 10 types '^' and needs the code "86".
std::optional<std::string> pickupScanCode() {
    AutoreleasePool pool;
    const UInt8 keyboardType = LMGetKbdType();
    if (KBGetLayoutType(keyboardType) != kKeyboardANSI) return std::nullopt;
    TISInputSourceRef source = TISCopyCurrentKeyboardLayoutInputSource();
    if (source == nullptr) return std::nullopt;
    std::optional<std::string> out;
    CFStringRef id = static_cast<CFStringRef>(TISGetInputSourceProperty(source, kTISPropertyInputSourceID));
    CFDataRef layout = static_cast<CFDataRef>(TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData));
    if (id != nullptr && CFStringCompare(id, CFSTR("com.apple.keylayout.Austrian"), 0) == kCFCompareEqualTo &&
        layout != nullptr && CFDataGetLength(layout) >= 40) {
        UInt32 deadKeys = 0;
        UniChar chars[8] = {};
        UniCharCount length = 0;
        const OSStatus status =
            UCKeyTranslate(reinterpret_cast<const UCKeyboardLayout*>(CFDataGetBytePtr(layout)), 10, kUCKeyActionDisplay,
                           0, keyboardType, kUCKeyTranslateNoDeadKeysMask, &deadKeys, 8, &length, chars);
        if (status == noErr && length == 1 && chars[0] == u'^') out = "86";
    }
    CFRelease(source);
    return out;
}

// The Rosetta helper: a failure is not reported (the completion handler is optional).
// A process of the logged-in user always reaches the window server.
DisplayCheck::DisplayCheck() { (void)connection_; }
DisplayCheck::~DisplayCheck() = default;

void openApplication(const std::string& bundlePath) {
    AutoreleasePool pool;
    NSURL* url = [NSURL fileURLWithPath:toNSString(bundlePath)];
    [[NSWorkspace sharedWorkspace] openApplicationAtURL:url
                                          configuration:[NSWorkspaceOpenConfiguration configuration]
                                      completionHandler:nil];
}

void openPath(const std::string& path) {
    AutoreleasePool pool;
    [[NSWorkspace sharedWorkspace] openURL:[NSURL fileURLWithPath:toNSString(path)]];
}

// Launch Services learns of the bundle now instead of at its next scan, so the Dock and "open"
// find the new copy, not the old one's record.
void registerApp(const std::string& bundlePath) {
    AutoreleasePool pool;
    NSURL* url = [NSURL fileURLWithPath:toNSString(bundlePath)];
    const OSStatus status = LSRegisterURL((CFURLRef)url, true);
    if (status != noErr) fprintf(stderr, "VarnokQX3: LSRegisterURL %s: %d\n", bundlePath.c_str(), int(status));
}

// The system's own tools; a real build is signed with a real identity.
std::string toolPath(const std::string& name, const std::string&) {
    return "/usr/bin/" + name;
}

std::string defaultInstallDir() {
    return "/Applications";
}

namespace {

// The folder an opened handle holds, opened again by its path: only while the path still leads
// to that very folder (device and inode), so the exchange acts on the folders that were checked.
Result<UniqueFd> reopen(const DirHandle& dir) {
    auto held = dir.self();
    if (!held) return std::unexpected(held.error());
    UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    if (fd.get() < 0 || ::fstat(fd.get(), &now) != 0) return sysErr("open", dir.path(), errno);
    if (now.st_dev != held->st_dev || now.st_ino != held->st_ino) return sysErr("open", dir.path(), ESTALE);
    return fd;
}

// The bundle exchange: renameatx_np with RENAME_SWAP swaps two entries in one step (APFS and
// HFS+), so a crash leaves either bundle complete under the target's name.
class SwapOps final : public Ops {
public:
    Status exchange(const DirHandle& aDir, const std::string& a, const DirHandle& bDir, const std::string& b) override {
        auto aFd = reopen(aDir);
        if (!aFd) return std::unexpected(aFd.error());
        auto bFd = reopen(bDir);
        if (!bFd) return std::unexpected(bFd.error());
        if (renameatx_np(aFd->get(), a.c_str(), bFd->get(), b.c_str(), RENAME_SWAP) != 0)
            return sysErr("renameatx_np", aDir.path() + "/" + a + " " + bDir.path() + "/" + b, errno);
        return {};
    }
};

}  // namespace

Ops& swapOps() {
    static SwapOps ops;
    return ops;
}

}  // namespace varnok::launcher::darwin_backend::system
