// varnok-publish needs, and the check of a Linux package's stated minimum against what its own
// programs need.
#include <filesystem>

#include "common/strings.h"
#include "elf_needs.h"
#include "publish.h"
#include "trust/xplat.h"

namespace varnok::publish {

namespace {

// The space goes before every word but the first: "a" and "b" give "a b", and an empty list gives
// an empty string.
std::string joinWords(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

}  // namespace

int cmdNeeds(const std::vector<std::string>& args) {
    // The command has no options, so an argument with a leading dash is refused rather than taken
    // as a path.
    if (args.size() != 1 || args[0].starts_with("-")) {
        return usageError("needs takes one package folder or .tar.xz archive", "");
    }
    const std::string& what = args[0];
    std::error_code ec;
    // With ec given, is_directory returns false instead of throwing, so a missing path goes to
    // archiveNeeds. The explicit Result gives both branches the same type.
    Result<std::optional<PackageNeeds>> n = std::filesystem::is_directory(what, ec)
                                                ? Result<std::optional<PackageNeeds>>(scanPackageNeeds(what))
                                                : archiveNeeds(what);
    if (!n) return failed(n.error());
    if (!*n) return failed(UpdErr{Kind::none, what + ": neither a folder nor an xz-compressed tar archive"});
    say("glibc " + ((*n)->glibc.empty() ? std::string("none") : (*n)->glibc));
    say("libraries " + joinWords((*n)->libraries));
    return 0;
}

Status checkSystemFloor(const std::string& platform, const std::string& file, const std::string& minSystem) {
    // The minimum is compared as a glibc version, so other platforms pass unchecked.
    if (!platform.starts_with("linux")) return {};
    auto n = archiveNeeds(file);
    if (!n) return std::unexpected(n.error());
    if (!*n) {
        note("note: " + file + " is not xz-compressed; what its programs need was not checked");
        return {};
    }
    const PackageNeeds& need = **n;
    // Equal is enough: if the programs need 2.34, a MINSYSTEM of 2.34 passes and 2.31 is refused.
    // Programs that need no glibc version set no floor.
    if (need.glibc.empty() || cmpVersion(minSystem, need.glibc) >= 0) return {};
    return plainErr("--package " + platform + ": MINSYSTEM " + minSystem + " is below what the package needs: " +
                    need.glibcFile + " needs glibc " + need.glibc + " (GLIBC_" + need.glibc +
                    "); state " + need.glibc + " or higher");
}

}  // namespace varnok::publish
