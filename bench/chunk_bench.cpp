// Speed of content-defined chunking (chunkFile) on one large file, beside SHA-256 of the same
// file (hashFile) as the baseline: what the updater spends on a local pack before it knows which
// chunks it still needs.
//
//   build/bench/chunk_bench [MIB]      default 256 MiB of random bytes, in $TMPDIR
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fs/chunks.h"
#include "fs/hash.h"

using namespace varnok;

namespace {

template <class F>
double bestSeconds(int runs, F&& fn) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 256;
    if (mib < 1) {
        std::fprintf(stderr, "usage: chunk_bench [MIB]\n");
        return 2;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/chunk-bench-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    std::mt19937_64 rng(1);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (long m = 0; m < mib; ++m) {
        for (auto& w : block) w = rng();
        if (::write(fd, block.data(), block.size() * 8) != ssize_t(block.size() * 8)) {
            std::perror("write");
            ::unlink(path.c_str());
            return 1;
        }
    }
    const double bytes = double(mib) * 1048576.0;
    // Warm: the file is in the page cache, so the figures are the CPU's work.
    (void)hashFile(path);
    size_t chunks = 0;
    bool failed = false;
    const double hashS = bestSeconds(3, [&] { failed |= !hashFile(path); });
    const double chunkS = bestSeconds(3, [&] {
        auto c = chunkFile(fd, ChunkParams{});
        failed |= !c;
        if (c) chunks = c->size();
    });
    ::close(fd);
    ::unlink(path.c_str());
    if (failed) {
        std::fprintf(stderr, "chunk_bench: reading the file failed\n");
        return 1;
    }
    std::printf("file %ld MiB, page cache warm, best of 3\n", mib);
    std::printf("  sha-256 of the file (hashFile)       %8.0f MB/s\n", bytes / hashS / 1e6);
    std::printf("  chunks and their sha-256 (chunkFile)  %8.0f MB/s  (%zu chunks, mean %.0f bytes)\n",
                bytes / chunkS / 1e6, chunks, chunks ? bytes / double(chunks) : 0.0);
    return 0;
}
