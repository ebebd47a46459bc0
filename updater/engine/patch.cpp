#include "patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>

#include "common/sha256.h"
#include "common/work_pool.h"
#include "fs/chunks.h"
#include "fs/fileinfo.h"
#include "fs/paths.h"
#include "fs/saferoot.h"
#include "fs/unique_fd.h"
#include "trust/chunk_index.h"
#include "trust/client_paths.h"

namespace varnok {

namespace {

// The chunks of one older client file, cut the way the publisher cuts.
Result<std::vector<Chunk>> chunkLocal(const std::string& root, const std::string& path, const ChunkParams& params) {
    if (auto c = check(root, path); !c) return std::unexpected(c.error());
    auto fd = openRegular(path);
    if (!fd) return std::unexpected(fd.error());
    return chunkFile(fd->get(), params);
}

// The index the manifest signed for a file, or nothing when the document is not that one.
std::optional<ChunkIndex> signedIndex(const Result<std::string>& doc, const ReleaseFile& f) {
    if (!doc || !f.Chunks || static_cast<int64_t>(doc->size()) != f.Chunks->Size ||
        sha256Hex(*doc) != f.Chunks->SHA256) {
        return std::nullopt;
    }
    auto index = decodeChunkIndex(*doc, f.Size);
    if (!index) return std::nullopt;
    return std::move(*index);
}

// Copies len bytes from one file to another at the given offsets, in the kernel where it can.
Status copyBytes(int from, int64_t fromAt, int to, int64_t toAt, int64_t len, const std::string& name) {
#ifdef __linux__
    while (len > 0) {
        loff_t in = fromAt, out = toAt;
        const ssize_t n = copy_file_range(from, &in, to, &out, static_cast<size_t>(len), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // not here (another file system, an old kernel): copy through memory
        fromAt += n;
        toAt += n;
        len -= n;
    }
#endif
    std::unique_ptr<char[]> buf;
    constexpr int64_t bufBytes = 1 << 18;
    while (len > 0) {
        if (!buf) buf = std::make_unique<char[]>(bufBytes);
        const ssize_t n = pread(from, buf.get(), static_cast<size_t>(std::min(len, bufBytes)), fromAt);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysErr("read", name, errno);
        // A local file that shrank since it was chunked: the patch is off.
        if (n == 0) return plainErr("changed while read: " + name);
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = pwrite(to, buf.get() + done, static_cast<size_t>(n - done), toAt + done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return sysErr("write", name, errno);
            done += w;
        }
        fromAt += n;
        toAt += n;
        len -= n;
    }
    return {};
}

// Where a chunk can be had locally: which older file, at which offset.
struct Source {
    size_t file = 0;
    int64_t offset = 0;
};

// One copy of the assembly: bytes of an older file to their place in the new one.
struct Copy {
    size_t file = 0;
    int64_t from = 0;
    int64_t to = 0;
    int64_t length = 0;
};

// Writes new-<k>: the file's size, every reused byte in place; the ranges are left for the feed.
Status assemble(const std::string& root, const std::vector<std::string>& locals, const std::string& dest,
                int64_t size, const std::vector<Copy>& copies) {
    UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out) return sysErr("open", dest, errno);
    if (::ftruncate(out.get(), size) != 0) return sysErr("truncate", dest, errno);
    std::map<size_t, UniqueFd> open;
    for (const Copy& c : copies) {
        auto it = open.find(c.file);
        if (it == open.end()) {
            if (auto ok = check(root, locals[c.file]); !ok) return ok;
            auto fd = openRegular(locals[c.file]);
            if (!fd) return std::unexpected(fd.error());
            it = open.emplace(c.file, std::move(*fd)).first;
        }
        if (auto s = copyBytes(it->second.get(), c.from, out.get(), c.to, c.length, locals[c.file]); !s) return s;
    }
    return {};
}

}  // namespace

bool patchCandidate(const Change& c) { return c.Existed && c.File.Chunks && c.File.Size > 0 && c.OldSize > 0; }

std::vector<PatchPlan> planPatches(Feed& feed, const std::string& root, const std::string& folder, int64_t serial,
                                   const std::vector<Change>& changes) {
    std::vector<PatchPlan> plans(changes.size());
    // Candidates: changed files with an index whose older version is here.
    std::vector<size_t> cands;
    std::vector<std::string> locals;
    for (size_t k = 0; k < changes.size(); ++k) {
        const Change& c = changes[k];
        if (!patchCandidate(c)) continue;
        auto local = InRootOnDisk(root, c.File.Path);
        if (!local) continue;
        cands.push_back(k);
        locals.push_back(std::move(*local));
    }
    if (cands.empty()) return plans;

    // The older files are chunked with the parameters releases are published with while their
    // indexes are fetched; an index with other parameters has its file chunked again.
    const ChunkParams usual{};
    std::vector<Result<std::vector<Chunk>>> have(cands.size(), std::vector<Chunk>{});
    WorkPool chunking(cands.size(), [&](size_t i) { have[i] = chunkLocal(root, locals[i], usual); });
    for (size_t i = 0; i < cands.size(); ++i) chunking.submit(i);
    std::vector<std::string> refs;
    for (size_t k : cands) refs.push_back(chunkIndexReference(serial, changes[k].File.Path));
    const std::vector<Result<std::string>> docs = feed.Documents(refs, maxChunkIndexBytes);

    std::vector<std::optional<ChunkIndex>> indexes(cands.size());
    for (size_t i = 0; i < cands.size(); ++i) {
        if (i < docs.size()) indexes[i] = signedIndex(docs[i], changes[cands[i]].File);
    }
    std::map<decltype(Chunk::sha256), Source> offered;
    for (size_t i = 0; i < cands.size(); ++i) {
        chunking.wait(i);
        if (indexes[i] && indexes[i]->params != usual) have[i] = chunkLocal(root, locals[i], indexes[i]->params);
        if (!have[i]) continue;
        for (const Chunk& c : *have[i]) offered.emplace(c.sha256, Source{i, c.offset});
    }

    // Each file's plan: reuse what some older file has, fetch the rest; neighbours merge.
    std::vector<std::vector<Copy>> copies(cands.size());
    for (size_t i = 0; i < cands.size(); ++i) {
        if (!indexes[i]) continue;
        PatchPlan& plan = plans[cands[i]];
        for (const Chunk& t : indexes[i]->chunks) {
            const auto at = offered.find(t.sha256);
            if (at == offered.end()) {
                if (!plan.ranges.empty() && plan.ranges.back().offset + plan.ranges.back().length == t.offset) {
                    plan.ranges.back().length += t.length;
                } else {
                    plan.ranges.push_back({t.offset, t.length});
                }
                continue;
            }
            const Source& s = at->second;
            auto& cs = copies[i];
            if (!cs.empty() && cs.back().file == s.file && cs.back().to + cs.back().length == t.offset &&
                cs.back().from + cs.back().length == s.offset) {
                cs.back().length += t.length;
            } else {
                cs.push_back({s.file, s.offset, t.offset, t.length});
            }
            plan.reused += t.length;
        }
        if (plan.reused == 0) plan = PatchPlan{};
    }

    // The new files are put together side by side; one that cannot be is fetched whole.
    std::vector<Status> built(cands.size());
    WorkPool building(cands.size(), [&](size_t i) {
        const size_t k = cands[i];
        built[i] = assemble(root, locals, join(folder, newEntry(k)), changes[k].File.Size, copies[i]);
    });
    for (size_t i = 0; i < cands.size(); ++i) {
        if (plans[cands[i]].reused > 0) building.submit(i);
    }
    for (size_t i = 0; i < cands.size(); ++i) {
        const size_t k = cands[i];
        if (plans[k].reused == 0) continue;
        building.wait(i);
        if (built[i]) {
            plans[k].patched = true;
        } else {
            ::unlink(join(folder, newEntry(k)).c_str());
            plans[k] = PatchPlan{};
        }
    }
    return plans;
}

}  // namespace varnok
