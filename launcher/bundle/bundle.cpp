/*
 * Derives folders from an executable's path by walking up, and paths inside a bundle by appending
 * fixed names. bundleOf and linuxPackageOf resolve links first, so both reach the real folder even
 * when started through a link; bundleHolding compares path text alone and touches no file.
 */
#include "bundle/bundle.h"

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "fs/paths.h"

namespace varnok::launcher {

std::string resolvedPath(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return path;
    return buf;
}

std::string bundleOf(const std::string& executable) {
    // <bundle>/Contents/MacOS/<name>: three levels up.
    return resolvedPath(parentDir(parentDir(parentDir(resolvedPath(executable)))));
}

std::optional<std::string> bundleHolding(const std::string& executable) {
    const std::filesystem::path macos = std::filesystem::path(executable).parent_path();
    if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents") return std::nullopt;
    return macos.parent_path().parent_path().string();
}

std::optional<std::string> linuxPackageOf(const std::string& executable) {
    const std::string dir = parentDir(resolvedPath(executable));
    // Every marker must be there. symlink_status does not follow links, so a dangling link still
    // counts as present, while a failed lookup counts as absent.
    for (const char* marker : {"VarnokQX3.sh", "varnok-update", "varnok-runtime.txt", "wine"}) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(join(dir, marker), ec))) return std::nullopt;
    }
    return dir;
}

std::string resourcesOf(const std::string& bundle) { return join(bundle, "Contents/Resources"); }

std::string toolsOf(const std::string& bundle) { return join(resourcesOf(bundle), "tools"); }

std::string bundleExecutable(const std::string& bundle) {
    const std::filesystem::path b(bundle);
    // A trailing slash leaves the filename empty, so the parent supplies it: both "/A/X.app" and
    // "/A/X.app/" give the name "X".
    const std::string name = (b.has_filename() ? b : b.parent_path()).stem().string();
    return bundle + "/Contents/MacOS/" + name;
}

}  // namespace varnok::launcher
