#include "fs/chunks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "common/strings.h"
#include "support/tempdir.h"

namespace varnok {
namespace {

using testing::TempDir;
using testing::writeFile;

// A fixed pseudo-random byte stream (splitmix64), the same on every machine and in every build.
std::string randomBytes(size_t n, uint64_t seed) {
    std::string out(n, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i < n; i += 8) {
        x += 0x9e3779b97f4a7c15;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        z ^= z >> 31;
        for (size_t b = 0; b < 8 && i + b < n; ++b) out[i + b] = char((z >> (8 * b)) & 0xff);
    }
    return out;
}

std::vector<Chunk> chunksOf(std::string_view data, const ChunkParams& p, size_t piece) {
    Chunker c(p);
    std::vector<Chunk> out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    for (size_t at = 0; at < data.size(); at += piece) c.add(bytes + at, std::min(piece, data.size() - at), out);
    c.finish(out);
    return out;
}

std::vector<Chunk> chunksOf(std::string_view data, const ChunkParams& p = {}) {
    return chunksOf(data, p, std::max<size_t>(data.size(), 1));
}

std::string hexOf(const Sha256Digest& d) { return hexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())); }

// The chunks cover data from its start to its end without gap or overlap, each with its own
// digest, and every one but the last within the bounds.
void expectCovers(const std::vector<Chunk>& chunks, std::string_view data, const ChunkParams& p) {
    int64_t at = 0;
    for (size_t k = 0; k < chunks.size(); ++k) {
        SCOPED_TRACE("chunk " + std::to_string(k));
        const Chunk& c = chunks[k];
        ASSERT_EQ(c.offset, at);
        ASSERT_LE(c.length, p.max);
        ASSERT_GE(c.length, 1u);
        if (k + 1 < chunks.size()) {
            ASSERT_GE(c.length, p.min);
        }
        ASSERT_LE(size_t(c.offset) + c.length, data.size());
        EXPECT_EQ(hexOf(c.sha256), sha256Hex(data.substr(size_t(c.offset), c.length)));
        at += c.length;
    }
    EXPECT_EQ(at, int64_t(data.size()));
}

TEST(Chunker, TheSameChunksWhateverPiecesTheBytesArriveIn) {
    // Over 2 MiB, so the large pieces also end inside chunks and at read-buffer sizes.
    const std::string data = randomBytes((size_t(2) << 20) + 12345, 7);
    const std::vector<Chunk> whole = chunksOf(data);
    expectCovers(whole, data, {});
    ASSERT_GT(whole.size(), 10u);
    for (size_t piece : {size_t(1), size_t(4095), size_t(65536), size_t(1) << 20}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        EXPECT_EQ(chunksOf(data, {}, piece), whole);
    }
    // A chunker used again after finish starts from offset 0.
    Chunker c({});
    std::vector<Chunk> first, second;
    c.add(reinterpret_cast<const uint8_t*>(data.data()), data.size(), first);
    c.finish(first);
    c.add(reinterpret_cast<const uint8_t*>(data.data()), data.size(), second);
    c.finish(second);
    EXPECT_EQ(first, whole);
    EXPECT_EQ(second, whole);
}

// The boundaries are part of the feed format: publisher and updater of any version cut alike.
// Any change of the gear table, the masks or the cut rule shows here.
TEST(Chunker, BoundariesOfAFixedStreamArePinned) {
    const std::string data = randomBytes(size_t(1) << 20, 42);
    const std::vector<Chunk> chunks = chunksOf(data);
    ASSERT_GE(chunks.size(), 11u);
    std::vector<int64_t> cuts;
    for (size_t k = 1; k <= 10; ++k) cuts.push_back(chunks[k].offset);
    EXPECT_EQ(cuts, (std::vector<int64_t>{27091, 78984, 105685, 131066, 138276, 155794, 176078, 201364, 219388, 228831}));
}

// Chunks of the old data found unchanged in the new data at the given shift.
std::vector<bool> keptAt(const std::vector<Chunk>& before, const std::vector<Chunk>& after, int64_t shift) {
    std::vector<bool> kept;
    for (const Chunk& c : before) {
        const Chunk moved{c.offset + shift, c.length, c.sha256};
        kept.push_back(std::find(after.begin(), after.end(), moved) != after.end());
    }
    return kept;
}

TEST(Chunker, AnInsertionNearTheStartLeavesTheLaterChunksInPlace) {
    const std::string data = randomBytes(size_t(4) << 20, 99);
    const std::vector<Chunk> before = chunksOf(data);
    for (size_t at : {size_t(0), size_t(5000), size_t(20000)}) {
        SCOPED_TRACE("1 KiB inserted at " + std::to_string(at));
        std::string changed = data;
        changed.insert(at, randomBytes(1024, at + 1));
        const std::vector<Chunk> after = chunksOf(changed);
        expectCovers(after, changed, {});
        const std::vector<bool> inPlace = keptAt(before, after, 0);
        const std::vector<bool> moved = keptAt(before, after, 1024);
        // The chunks before the insertion stay where they were; every chunk after the one or two
        // around it is there, 1 KiB further on.
        size_t first = 0;
        for (; before[first].offset + before[first].length <= int64_t(at); ++first) EXPECT_TRUE(inPlace[first]) << first;
        for (size_t k = first + 2; k < before.size(); ++k) EXPECT_TRUE(moved[k]) << "chunk " << k << " of " << before.size();
    }
}

TEST(Chunker, AChangedBlockInTheMiddleChangesOnlyTheChunksAroundIt) {
    const std::string data = randomBytes(size_t(4) << 20, 5);
    const std::vector<Chunk> before = chunksOf(data);
    for (size_t at : {size_t(2) << 20, (size_t(2) << 20) + 7777, (size_t(3) << 20) + 100}) {
        SCOPED_TRACE("4 KiB changed at " + std::to_string(at));
        std::string changed = data;
        changed.replace(at, 4096, randomBytes(4096, at));
        const std::vector<Chunk> after = chunksOf(changed);
        expectCovers(after, changed, {});
        const std::vector<bool> kept = keptAt(before, after, 0);
        size_t first = 0;
        while (before[first].offset + before[first].length <= int64_t(at)) ++first;
        // The chunk the change starts in and at most two after it differ; all others are kept.
        for (size_t k = 0; k < before.size(); ++k) {
            if (k < first || k > first + 2) {
                EXPECT_TRUE(kept[k]) << "chunk " << k << ", change in chunk " << first;
            }
        }
    }
}

TEST(Chunker, ChunkSizesStayWithinTheBounds) {
    const ChunkParams small{1024, 2048, 4096};
    const ChunkParams wide{2048, 65536, 1 << 20};
    const struct {
        const char* name;
        ChunkParams params;
        std::string data;
    } cases[] = {
        {"random, default", {}, randomBytes(size_t(3) << 20, 1)},
        {"random, small", small, randomBytes(size_t(1) << 20, 2)},
        {"random, wide", wide, randomBytes(size_t(6) << 20, 3)},
        // Constant bytes never match the cut rule, or always: either way the bounds hold.
        {"zeros, default", {}, std::string(size_t(1) << 20, '\0')},
        {"zeros, small", small, std::string(100000, '\0')},
        {"one byte repeated", {}, std::string(size_t(1) << 20, 'x')},
        {"a short pattern repeated", small, [] {
             std::string s;
             while (s.size() < 300000) s += "VarnokQX3 ";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectCovers(chunksOf(c.data, c.params), c.data, c.params);
    }
}

TEST(ChunkParamsCheck, AcceptsOnlyWhatTheChunkerCanCutWith) {
    const struct {
        ChunkParams p;
        bool valid;
    } cases[] = {
        {{}, true},
        {{chunkMinFloor, 2048, 4096}, true},
        {{4096, 16384, chunkMaxCeiling}, true},
        {{chunkMinFloor - 1, 2048, 4096}, false},  // min below the floor
        {{4096, 16384, chunkMaxCeiling + 1}, false},
        {{4096, 12288, 65536}, false},  // average not a power of two
        {{16384, 16384, 65536}, false},  // min not below the average
        {{4096, 65536, 65536}, false},  // max not above the average
        {{0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validChunkParams(c.p), c.valid) << c.p.min << " " << c.p.avg << " " << c.p.max;
    }
}

TEST(ChunkFile, WholeFilesByDescriptorAndByPath) {
    TempDir t;
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"tiny", "a few bytes"},
        {"exactly the minimum", randomBytes(4096, 8)},
        {"across read buffers", randomBytes((size_t(3) << 20) + 1, 9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = t / c.name;
        writeFile(path, c.data);
        auto byPath = chunkFile(path, {});
        ASSERT_TRUE(byPath) << byPath.error().msg;
        EXPECT_EQ(*byPath, chunksOf(c.data));
        expectCovers(*byPath, c.data, {});

        // A descriptor is read from its start and its offset left alone.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, off_t(c.data.size() / 2), SEEK_SET), off_t(c.data.size() / 2));
        auto byFd = chunkFile(fd, {});
        ASSERT_TRUE(byFd) << byFd.error().msg;
        EXPECT_EQ(*byFd, *byPath);
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), off_t(c.data.size() / 2));
        ::close(fd);
    }
    EXPECT_TRUE(chunkFile(t / "empty", {})->empty());
    const auto tiny = chunkFile(t / "tiny", {});
    ASSERT_EQ(tiny->size(), 1u);
    EXPECT_EQ(tiny->front().length, 11u);
}

TEST(ChunkFile, ErrorsAreReported) {
    TempDir t;
    writeFile(t / "f", "x");
    auto missing = chunkFile(t / "missing", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().msg, "open " + (t / "missing") + ": no such file or directory");

    const int dir = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    auto fromDir = chunkFile(dir, {});
    ::close(dir);
    ASSERT_FALSE(fromDir);
    EXPECT_NE(fromDir.error().msg.find("is a directory"), std::string::npos) << fromDir.error().msg;

    auto badParams = chunkFile(t / "f", ChunkParams{4096, 4096, 4096});
    ASSERT_FALSE(badParams);
    EXPECT_EQ(badParams.error().msg, "invalid chunk parameters");
}

}  // namespace
}  // namespace varnok
