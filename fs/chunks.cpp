#include "fs/chunks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "fs/fileinfo.h"

namespace varnok {

namespace {

// The fingerprint of a byte position covers the 64 bytes ending there: each step shifts the older
// bytes' share up by one bit, so after 64 steps a byte has left the fingerprint entirely.
constexpr uint32_t window = 64;
constexpr size_t readSize = 1 << 20;

// 256 fixed pseudo-random 64-bit values: SHA-256 of "VarnokQX3 gear <n>" for n = 0..63, each
// digest read as four little-endian words. Changing the text or the rule changes every boundary.
const std::array<uint64_t, 256>& gearTable() {
    static const std::array<uint64_t, 256> table = [] {
        std::array<uint64_t, 256> t{};
        for (size_t n = 0; n < 64; ++n) {
            Sha256 h;
            h.update("VarnokQX3 gear " + std::to_string(n));
            const Sha256Digest d = h.finishDigest();
            for (size_t w = 0; w < 4; ++w) {
                uint64_t v = 0;
                for (size_t b = 0; b < 8; ++b) v |= uint64_t(d[w * 8 + b]) << (8 * b);
                t[n * 4 + w] = v;
            }
        }
        return t;
    }();
    return table;
}

// The top `bits` bits: the bits of the fingerprint that depend on the most bytes.
uint64_t topBits(int bits) { return ~uint64_t(0) << (64 - bits); }

Result<std::vector<Chunk>> chunkDescriptor(int fd, const std::string& name, const ChunkParams& params) {
    if (!validChunkParams(params)) return plainErr("invalid chunk parameters");
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto buf = std::make_unique_for_overwrite<uint8_t[]>(readSize);
    Chunker chunker(params);
    std::vector<Chunk> out;
    off_t at = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buf.get(), readSize, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysErr("read", name, errno);
        if (n == 0) break;
        chunker.add(buf.get(), size_t(n), out);
        at += n;
    }
    chunker.finish(out);
    return out;
}

}  // namespace

bool validChunkParams(const ChunkParams& p) {
    return std::has_single_bit(p.avg) && p.min >= chunkMinFloor && p.min < p.avg && p.avg < p.max &&
           p.max <= chunkMaxCeiling;
}

Chunker::Chunker(ChunkParams p) : p_(p) {
    if (!validChunkParams(p)) throw std::invalid_argument("invalid chunk parameters");
    // Normalised chunking: a cut is less likely below the average size and more likely above it,
    // which keeps the sizes close to the average without giving up content-defined boundaries.
    const int bits = std::countr_zero(p.avg);
    maskSmall_ = topBits(bits + 1);
    maskLarge_ = topBits(bits - 1);
}

void Chunker::cut(std::vector<Chunk>& out) {
    out.push_back(Chunk{start_, len_, sha_.finishDigest()});
    start_ += len_;
    len_ = 0;
    fp_ = 0;
}

void Chunker::add(const uint8_t* data, size_t n, std::vector<Chunk>& out) {
    const uint64_t* gear = gearTable().data();
    const uint32_t hashFrom = p_.min - window;
    size_t i = 0;     // next byte of data
    size_t from = 0;  // first byte of data not yet hashed into the chunk's digest
    while (i < n) {
        const size_t left = n - i;
        bool found = false;
        if (len_ < hashFrom) {
            // No cut can come before min: these bytes only go into the digest.
            const size_t k = std::min<size_t>(left, hashFrom - len_);
            i += k;
            len_ += uint32_t(k);
        } else if (len_ < p_.min) {
            // The window before the first possible cut.
            const size_t k = std::min<size_t>(left, p_.min - len_);
            uint64_t fp = fp_;
            for (const size_t end = i + k; i < end; ++i) fp = (fp << 1) + gear[data[i]];
            fp_ = fp;
            len_ += uint32_t(k);
        } else {
            const bool small = len_ < p_.avg;
            const uint64_t mask = small ? maskSmall_ : maskLarge_;
            const size_t k = std::min<size_t>(left, (small ? p_.avg : p_.max) - len_);
            uint64_t fp = fp_;
            size_t j = i;
            for (const size_t end = i + k; j < end;) {
                fp = (fp << 1) + gear[data[j++]];
                if ((fp & mask) == 0) {
                    found = true;
                    break;
                }
            }
            fp_ = fp;
            len_ += uint32_t(j - i);
            i = j;
            if (len_ == p_.max) found = true;
        }
        if (found) {
            sha_.update(data + from, i - from);
            from = i;
            cut(out);
        }
    }
    sha_.update(data + from, n - from);
}

void Chunker::finish(std::vector<Chunk>& out) {
    if (len_ > 0) cut(out);
    start_ = 0;
    fp_ = 0;
}

Result<std::vector<Chunk>> chunkFile(int fd, const ChunkParams& params) {
    return chunkDescriptor(fd, "fd " + std::to_string(fd), params);
}

Result<std::vector<Chunk>> chunkFile(const std::string& path, const ChunkParams& params) {
    auto fd = openRegular(path);
    if (!fd) return std::unexpected(fd.error());
    return chunkDescriptor(fd->get(), path, params);
}

}  // namespace varnok
