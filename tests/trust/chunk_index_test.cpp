#include "trust/chunk_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/sha256.h"

namespace varnok {
namespace {

Sha256Digest digestFilled(uint8_t b) {
    Sha256Digest d;
    d.fill(b);
    return d;
}

// Three chunks of a 40000-byte file with the default parameters.
ChunkIndex threeChunks() {
    ChunkIndex x;
    x.fileSize = 40000;
    x.chunks = {{0, 20000, digestFilled(1)}, {20000, 15000, digestFilled(2)}, {35000, 5000, digestFilled(3)}};
    return x;
}

void putLe(std::string& s, size_t at, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) s[at + i] = char((v >> (8 * i)) & 0xff);
}

// Byte offsets in the document.
constexpr size_t countAt = 28;
size_t entryAt(size_t k) { return size_t(chunkIndexHeaderBytes + chunkIndexEntryBytes * int64_t(k)); }

TEST(ChunkIndex, TheDocumentLayoutIsFixed) {
    ChunkIndex x;
    x.params = {4096, 16384, 65536};
    x.fileSize = 0x0102030405;
    x.chunks = {{0, 0x0a0b0c0d, digestFilled(0xee)}};
    std::string want = "VQXCHNK1";
    want += std::string("\x00\x10\x00\x00", 4) + std::string("\x00\x40\x00\x00", 4) + std::string("\x00\x00\x01\x00", 4);
    want += std::string("\x05\x04\x03\x02\x01\x00\x00\x00", 8) + std::string("\x01\x00\x00\x00", 4);
    want += std::string(8, '\0') + "\x0d\x0c\x0b\x0a" + std::string(32, '\xee');
    EXPECT_EQ(encodeChunkIndex(x), want);
}

TEST(ChunkIndex, EncodedIndexesDecodeToThemselves) {
    ChunkIndex empty;
    // The chunks of real data, and the largest index a release file can have: its largest size in
    // chunks of the smallest allowed minimum.
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 2654435761u) >> 13);
    Chunker chunker({});
    ChunkIndex real;
    real.fileSize = int64_t(data.size());
    chunker.add(reinterpret_cast<const uint8_t*>(data.data()), data.size(), real.chunks);
    chunker.finish(real.chunks);
    ChunkIndex largest;
    largest.params = {chunkMinFloor, 2 * chunkMinFloor, 4 * chunkMinFloor};
    largest.fileSize = maxFileSize;
    for (int64_t at = 0; at < maxFileSize; at += chunkMinFloor) largest.chunks.push_back({at, chunkMinFloor, {}});
    const ChunkIndex three = threeChunks();
    for (const ChunkIndex* x : std::initializer_list<const ChunkIndex*>{&empty, &three, &real, &largest}) {
        const std::string bytes = encodeChunkIndex(*x);
        EXPECT_EQ(int64_t(bytes.size()), chunkIndexHeaderBytes + chunkIndexEntryBytes * int64_t(x->chunks.size()));
        EXPECT_LE(int64_t(bytes.size()), maxChunkIndexBytes);
        auto back = decodeChunkIndex(bytes, x->fileSize);
        ASSERT_TRUE(back) << back.error().msg;
        EXPECT_TRUE(*back == *x);
    }
}

TEST(ChunkIndex, TamperedDocumentsAreRefusedWithTheirReason) {
    const std::string good = encodeChunkIndex(threeChunks());
    struct Case {
        const char* name;
        std::function<void(std::string&)> change;
        int64_t expectedSize;
        std::string reason;
    };
    const Case cases[] = {
        {"bad magic", [](std::string& s) { s[7] = '2'; }, 40000, "not a chunk index"},
        {"shorter than a header", [](std::string& s) { s.resize(31); }, 40000, "not a chunk index"},
        {"empty", [](std::string& s) { s.clear(); }, 40000, "not a chunk index"},
        {"a byte after the last entry", [](std::string& s) { s += '\0'; }, 40000,
         "chunk count does not match the length"},
        {"an entry cut short", [](std::string& s) { s.pop_back(); }, 40000, "chunk count does not match the length"},
        {"count one more than the entries", [](std::string& s) { putLe(s, countAt, 4, 4); }, 40000,
         "chunk count does not match the length"},
        {"count one less", [](std::string& s) { putLe(s, countAt, 2, 4); }, 40000,
         "chunk count does not match the length"},
        {"a gap", [](std::string& s) { putLe(s, entryAt(1), 20001, 8); }, 40000, "offsets not contiguous"},
        {"an overlap", [](std::string& s) { putLe(s, entryAt(2), 34999, 8); }, 40000, "offsets not contiguous"},
        {"not starting at 0", [](std::string& s) { putLe(s, entryAt(0), 1, 8); }, 40000, "offsets not contiguous"},
        {"a chunk longer than max",
         [](std::string& s) {
             putLe(s, entryAt(0) + 8, 65537, 4);
             putLe(s, entryAt(1), 65537, 8);
         },
         40000, "chunk length out of range"},
        {"an empty chunk", [](std::string& s) { putLe(s, entryAt(2) + 8, 0, 4); }, 40000, "chunk length out of range"},
        {"a short chunk that is not the last",
         [](std::string& s) {
             putLe(s, entryAt(1) + 8, 4095, 4);
             putLe(s, entryAt(2), 24095, 8);
         },
         40000, "chunk shorter than the minimum"},
        {"chunks end before the file", [](std::string& s) { putLe(s, entryAt(2) + 8, 4999, 4); }, 40000,
         "chunks do not cover the file"},
        {"chunks run past the file", [](std::string& s) { putLe(s, entryAt(2) + 8, 5001, 4); }, 40000,
         "chunks run past the end of the file"},
        {"no chunks for a file with content",
         [](std::string& s) {
             s.resize(size_t(chunkIndexHeaderBytes));
             putLe(s, countAt, 0, 4);
         },
         40000, "chunks do not cover the file"},
        {"size other than the manifest's", [](std::string&) {}, 40001, "file size does not match the manifest"},
        {"size in the index changed",
         [](std::string& s) { putLe(s, 20, 40001, 8); }, 40000, "file size does not match the manifest"},
        {"a size beyond 64 bits signed", [](std::string& s) { putLe(s, 20, ~uint64_t(0), 8); }, -1,
         "file size does not match the manifest"},
        {"min below the floor", [](std::string& s) { putLe(s, 8, chunkMinFloor - 1, 4); }, 40000,
         "chunk parameters out of range"},
        {"average not a power of two", [](std::string& s) { putLe(s, 12, 16383, 4); }, 40000,
         "chunk parameters out of range"},
        {"max above the ceiling", [](std::string& s) { putLe(s, 16, chunkMaxCeiling + 1, 4); }, 40000,
         "chunk parameters out of range"},
    };
    ASSERT_TRUE(decodeChunkIndex(good, 40000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string doc = good;
        c.change(doc);
        auto x = decodeChunkIndex(doc, c.expectedSize);
        ASSERT_FALSE(x);
        EXPECT_EQ(x.error().msg, "ungültiger Blockindex: " + c.reason);
        EXPECT_EQ(x.error().kind, Kind::integrity);
    }
}

TEST(ChunkIndex, ItsPlaceInTheFeed) {
    EXPECT_EQ(chunkIndexReference(7, "pack/root.pck"), "releases/7/chunks/pack/root.pck.vqxc");
    EXPECT_EQ(chunkIndexReference(1234567890123, "bgm/Theme #1.mp3"), "releases/1234567890123/chunks/bgm/Theme%20%231.mp3.vqxc");
}

}  // namespace
}  // namespace varnok
