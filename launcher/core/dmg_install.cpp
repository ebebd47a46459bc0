#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/strings.h"
#include "core/bundle_check.h"
#include "core/self_update.h"
#include "core/tools.h"
#include "fs/dir_handle.h"
#include "fs/makedirs.h"
#include "fs/paths.h"

namespace varnok::launcher {

namespace {

// Removes what is at the mount point, errors ignored; a link is removed, never followed.
void removeMountPoint(const std::string& xplatDir, const std::string& mountPoint) {
    if (auto dir = DirHandle::open(xplatDir)) (void)dir->removeAll(baseName(mountPoint));
}

// Detaches the image at the end of the install, whichever way it is left.
class Attached {
public:
    Attached(std::string hdiutil, std::string xplatDir, std::string mountPoint)
        : hdiutil_(std::move(hdiutil)), xplatDir_(std::move(xplatDir)), mountPoint_(std::move(mountPoint)) {}
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    ~Attached() {
        // A file still open inside makes the plain detach fail; the swap needs nothing in it any more.
        if (runTool(hdiutil_, {"detach", mountPoint_}).status != 0) {
            (void)runTool(hdiutil_, {"detach", "-force", mountPoint_});
        }
        removeMountPoint(xplatDir_, mountPoint_);
    }

private:
    std::string hdiutil_;
    std::string xplatDir_;
    std::string mountPoint_;
};

}  // namespace

Expected<> installFromDMG(SwapContext& ctx, const std::string& image, const std::string& sha256,
                          const std::string& version) {
    const Settings& s = ctx.settings;
    // A value that cannot be a digest is refused before the image is read.
    if (sha256.size() != 64 || sha256File(image) != asciiLower(sha256)) {
        return failure("package hash does not match the signed channel");
    }

    const std::string mountPoint = join(s.xplatDir, "mnt-" + std::to_string(::getpid()));
    removeMountPoint(s.xplatDir, mountPoint);
    (void)makeDirs(s.xplatDir, 0700);
    if (::mkdir(mountPoint.c_str(), 0700) != 0) {
        return failure(sysErr("mkdir", mountPoint, errno).error());
    }

    const std::string hdiutil = ctx.platform.toolPath("hdiutil");
    const Captured attach =
        runTool(hdiutil, {"attach", "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", mountPoint, image});
    if (attach.status != 0) {
        removeMountPoint(s.xplatDir, mountPoint);
        return failure("mount failed: " + attach.output);
    }
    const Attached attached(hdiutil, s.xplatDir, mountPoint);

    const std::string app = join(mountPoint, "VarnokQX3.app");
    if (auto ok = verifyBundle(ctx.platform, app, version, s.bundleID); !ok) return ok;
    return prepareSwap(ctx, "update", app, s.appBundle, s.appVersion, version);
}

}  // namespace varnok::launcher
