// Verification of an installed client: the full form (may settle an interrupted update first),
// the read-only forms used while a game window is open, the runtime rule and the module check.
#include <set>

#include "common/protocol.h"
#include "common/strings.h"
#include "common/work_pool.h"
#include "engine/engine.h"
#include "fs/listing.h"
#include "fs/paths.h"
#include "fs/read_bounded.h"
#include "fs/makedirs.h"
#include "fs/fileinfo.h"
#include "fs/hash.h"
#include "fs/saferoot.h"
#include "trust/client_paths.h"
#include "trust/policy.h"

namespace varnok {


namespace {

// Compared against lowercased names, so entries here must be lowercase and keep their leading dot.
constexpr std::string_view moduleExtensions[] = {".dll", ".pyd", ".py", ".pyw", ".pyc", ".pyo", ".asi"};

// Expects an already lowercased name. Only the last extension counts: "d3d9.dll" is a module,
// "d3d9.dll.bak" is not.
bool isModuleName(const std::string& lower) {
    const size_t dot = lower.find_last_of('.');
    if (dot != std::string::npos) {
        const std::string_view ext = std::string_view(lower).substr(dot);
        for (auto m : moduleExtensions) {
            if (ext == m) return true;
        }
    }
    // A zip is no module by extension, but "python311.zip" counts because of its prefix;
    // "data.zip" does not.
    return lower.starts_with("python") && lower.ends_with(".zip");
}

// The "replace" files of a release compared with the disk on the check threads, all at once;
// the caller takes each answer in release order, so the first failing file is the one it
// names whichever thread finished first.
class Comparison {
public:
    // Keeps references to both arguments, so root and release must outlive this object. Work
    // begins in the constructor, before the caller asks for a result.
    Comparison(const std::string& root, const Release& release)
        : root_(root),
          release_(release),
          same_(release.Files.size(), false),
          pool_(release.Files.size(), [this](size_t i) {
              const ReleaseFile& f = release_.Files[i];
              auto dst = InRootOnDisk(root_, f.Path);
              // A path error is stored in the file's own slot, so it surfaces when the caller
              // reaches that file. Each job writes only its own index, and Result<bool> elements
              // are separate objects, unlike the packed bits of vector<bool>.
              same_[i] = dst ? Matches(root_, *dst, f.Size, f.SHA256) : Result<bool>(std::unexpected(dst.error()));
          }) {
        for (size_t i = 0; i < release_.Files.size(); ++i) {
            // Seed files are never hashed; callers only test that they are present.
            if (release_.Files[i].Policy != "seed") pool_.submit(i);
        }
    }
    // Whether file i (not a seed file) matches its entry; an error reading it.
    Result<bool> matches(size_t i) {
        // The slot may still be being written by a worker until this wait returns.
        pool_.wait(i);
        return same_[i];
    }

private:
    const std::string& root_;
    const Release& release_;
    std::vector<Result<bool>> same_;
    WorkPool pool_;  // last: its threads end before what they write to goes
};

}  // namespace

// Unlike the read-only forms, this one reports progress and turns a failed read into the same
// integrity error as a changed file.
Result<Release> Engine::VerifyInstalled() {
    // Recovery has to come before cached(), so that the release read below reflects its outcome.
    if (auto r = Recover(); !r) return std::unexpected(r.error());
    auto inst = cached();
    if (!inst) return std::unexpected(inst.error());
    if (!inst->release) return errf(Kind::integrity, "Client ist noch nicht installiert.");
    const Release& release = *inst->release;
    Comparison compared(root_, release);
    const int64_t n = static_cast<int64_t>(release.Files.size());
    for (int64_t i = 0; i < n; ++i) {
        const ReleaseFile& f = release.Files[static_cast<size_t>(i)];
        auto dst = InRootOnDisk(root_, f.Path);
        if (!dst) return std::unexpected(dst.error());
        if (f.Policy == "seed") {
            if (!lookAt(*dst)) return errf(Kind::integrity, "Clientkonfiguration fehlt: " + f.Path);
        } else {
            auto m = compared.matches(static_cast<size_t>(i));
            if (!m || !*m) return errf(Kind::integrity, "Clientdatei fehlt oder wurde verändert: " + f.Path);
        }
        // Counts files, seed ones included: three files report 1, 2 and 3 of 3.
        Report(protocol::stage::verify, "", i + 1, n);
    }
    return release;
}

// Checks the release's own file list first, then the disk, then stray modules. A mismatch is
// reported as close_clients, while a read error is passed on unchanged.
Status Engine::verifyReadOnly(const Release& release) {
    if (auto r = RequireRuntime(release); !r) return r;
    Comparison compared(root_, release);
    for (size_t i = 0; i < release.Files.size(); ++i) {
        const ReleaseFile& f = release.Files[i];
        auto dst = InRootOnDisk(root_, f.Path);
        if (!dst) return std::unexpected(dst.error());
        if (f.Policy == "seed") {
            if (!isRegular(*dst)) return errf(Kind::close_clients, "missing seed file " + f.Path);
        } else {
            auto m = compared.matches(i);
            if (!m) return std::unexpected(m.error());
            if (!*m) return errf(Kind::close_clients, "pending update or changed file " + f.Path);
        }
    }
    // This looks at names only; the contents of the approved modules were compared in the loop
    // above.
    return CheckLocalModules(root_, release);
}

Result<Release> Engine::VerifyCachedReadOnly() {
    if (auto s = readOnlyState(); !s) return std::unexpected(s.error());
    auto inst = cached();
    if (!inst) return std::unexpected(inst.error());
    if (!inst->release) return errf(Kind::close_clients, "no installed signed release");
    if (auto v = verifyReadOnly(*inst->release); !v) return std::unexpected(v.error());
    return std::move(*inst->release);
}

// Compares the disk with the release the feed offers now, not the cached one, which only has to
// exist. A client still on an older release whose files differ therefore fails with close_clients.
Result<Release> Engine::VerifyAdditionalClient() {
    if (auto s = readOnlyState(); !s) return std::unexpected(s.error());
    auto inst = cached();
    if (!inst) return std::unexpected(inst.error());
    if (!inst->release) return errf(Kind::close_clients, "no installed signed release");
    auto bytes = feed_->Manifest();
    if (!bytes) return std::unexpected(bytes.error());
    auto offered = validateNext(*bytes);
    if (!offered) return std::unexpected(offered.error());
    // Tested before the disk comparison, so an old updater gets this answer even when files differ
    // too.
    if (Outdated(*offered)) return errf(Kind::outdated, "updater too old");
    if (auto v = verifyReadOnly(*offered); !v) return std::unexpected(v.error());
    return offered;
}

Status RequireRuntime(const Release& release) {
    for (std::string_view rt : runtimeFiles) {
        bool found = false;
        for (const ReleaseFile& f : release.Files) {
            // The path must match exactly, including case. A seed entry does not satisfy the rule,
            // since its contents would not be compared.
            if (f.Path == rt && f.Policy == "replace") {
                found = true;
                break;
            }
        }
        if (!found) return errf(Kind::integrity, "DirectX-Laufzeit fehlt im Release.");
    }
    return {};
}

Status CheckLocalModules(const std::string& root, const Release& release) {
    std::set<std::string> approved;
    for (const ReleaseFile& f : release.Files) {
        // Only top-level entries approve a name: "bin/x.dll" in the release does not permit
        // "x.dll" in the root.
        if (f.Policy == "replace" && f.Path.find('/') == std::string::npos) approved.insert(asciiLower(f.Path));
    }
    auto names = listDir(root);
    if (!names) return std::unexpected(names.error());
    // A directory holding exactly the limit passes; one entry more fails before any name is
    // examined.
    if (names->size() > maxTopLevelEntries) return errf(Kind::modules, "[4096+]");
    for (const std::string& name : *names) {
        const std::string lower = asciiLower(name);
        if (!isModuleName(lower)) continue;
        const std::string path = join(root, name);
        struct stat st;
        // lstat describes a link itself rather than its target, which the next test depends on.
        if (lstat(path.c_str(), &st) != 0) return sysErr("lstat", path, errno);
        // A link or directory with a module name is refused even if that name is approved. Case is
        // ignored, so "D3D9.DLL" on disk matches a release entry "d3d9.dll".
        if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || !approved.contains(lower)) {
            return errf(Kind::modules, name);
        }
    }
    return {};
}

}  // namespace varnok
