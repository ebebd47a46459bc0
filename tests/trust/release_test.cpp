#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "trust_fixtures.h"
#include "common/version.h"
#include "trust/bundle.h"
#include "trust/chunk_index.h"
#include "trust/release.h"

namespace varnok {
namespace {

using testing::digestOf;
using testing::validRelease;

// A release with n files: the required ones, then distinct pack files.
Release withFileCount(size_t n) {
    Release r = validRelease();
    r.Files.resize(4);
    for (size_t i = r.Files.size(); i < n; ++i) {
        r.Files.push_back({"pack/f" + std::to_string(i) + ".pck", 1, digestOf('0'), "replace"});
    }
    r.Files.resize(n);
    return r;
}

TEST(Validate, RefusedReleasesWithTheirReasons) {
    const std::string bad = "ungültiges Releaseverzeichnis";
    const auto entry = [](const std::string& p) { return "ungültige oder doppelte Dateiangabe: \"" + p + "\""; };
    struct Case {
        std::string name;
        std::function<void(Release&)> change;
        std::string msg;
    };
    const std::vector<Case> cases = {
        {"format 0", [](Release& r) { r.Format = 0; }, bad},
        {"format 3", [](Release& r) { r.Format = 3; }, bad},
        {"serial 0", [](Release& r) { r.Serial = 0; }, bad},
        {"negative serial", [](Release& r) { r.Serial = -1; }, bad},
        {"3 files", [](Release& r) { r = withFileCount(3); }, bad},
        {"4097 files", [](Release& r) { r = withFileCount(4097); }, bad},
        {"no date", [](Release& r) { r.PublishedUTC = ""; }, bad},
        {"30th of February", [](Release& r) { r.PublishedUTC = "2024-02-30"; }, bad},
        {"path outside the policy", [](Release& r) { r.Files[4] = {"data/x.bin", 1, digestOf('0'), "replace"}; },
         entry("data/x.bin")},
        {"path refused as malformed", [](Release& r) { r.Files[4] = {"pack/../x.pck", 1, digestOf('0'), "replace"}; },
         entry("pack/../x.pck")},
        {"seed file marked replace", [](Release& r) { r.Files[4].Policy = "replace"; }, entry("config/locale.cfg")},
        {"replace file marked seed", [](Release& r) { r.Files[5].Policy = "seed"; }, entry("README.txt")},
        {"policy in other case", [](Release& r) { r.Files[5].Policy = "Replace"; }, entry("README.txt")},
        {"duplicate differing in case",
         [](Release& r) {
             r.Files.push_back({"pack/A.pck", 1, digestOf('0'), "replace"});
             r.Files.push_back({"pack/a.pck", 1, digestOf('0'), "replace"});
         },
         entry("pack/a.pck")},
        {"same path twice", [](Release& r) { r.Files.push_back(r.Files[1]); }, entry("pack/root.pck")},
        {"size over 512 MiB", [](Release& r) { r.Files[5].Size = 536870913; }, entry("README.txt")},
        {"negative size", [](Release& r) { r.Files[5].Size = -1; }, entry("README.txt")},
        {"upper-case digest", [](Release& r) { r.Files[5].SHA256 = std::string(64, 'A'); }, entry("README.txt")},
        {"short digest", [](Release& r) { r.Files[5].SHA256 = std::string(63, 'a'); }, entry("README.txt")},
        {"non-hex digest", [](Release& r) { r.Files[5].SHA256 = std::string(63, 'a') + "g"; }, entry("README.txt")},
        {"first bad entry decides",
         [](Release& r) {
             r.Files[4].Size = -1;
             r.Files[5].Size = -1;
         },
         entry("config/locale.cfg")},
        {"over 8 GiB in total",
         [](Release& r) {
             for (int i = 0; i < 16; ++i) r.Files.push_back({"bgm/t" + std::to_string(i) + ".mp3", 536870912, digestOf('0'), "replace"});
         },
         "Release ist zu groß"},
        {"missing uiscript", [](Release& r) { r.Files.erase(r.Files.begin() + 3); r.Files.push_back({"pack/x.pck", 1, digestOf('0'), "replace"}); },
         "Release ist unvollständig: pack/uiscript.pck fehlt"},
        {"first missing in list order",
         [](Release& r) {
             r.Files[2].Path = "pack/locale2.pck";
             r.Files[3].Path = "pack/uiscript2.pck";
         },
         "Release ist unvollständig: pack/locale.pck fehlt"},
        {"required file in other case",
         [](Release& r) { r.Files[0].Path = "varnokqx3.exe"; },
         "ungültige oder doppelte Dateiangabe: \"varnokqx3.exe\""},
        {"required pack in other case", [](Release& r) { r.Files[1].Path = "pack/Root.pck"; },
         "Release ist unvollständig: pack/root.pck fehlt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Release r = validRelease();
        c.change(r);
        const Status st = Validate(r);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().msg, c.msg);
        EXPECT_EQ(st.error().kind, Kind::integrity);
    }
    const Status none = Validate(nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().msg, bad);
}

TEST(Validate, AcceptsTheEdgesOfEachRule) {
    struct Case {
        std::string name;
        std::function<void(Release&)> change;
    };
    const std::vector<Case> cases = {
        {"format 2", [](Release& r) { r.Format = 2; }},
        {"4 files", [](Release& r) { r = withFileCount(4); }},
        {"4096 files", [](Release& r) { r = withFileCount(4096); }},
        {"size of exactly 512 MiB", [](Release& r) { r.Files[5].Size = 536870912; }},
        {"exactly 8 GiB in total",
         [](Release& r) {
             r = withFileCount(4);
             for (auto& f : r.Files) f.Size = 0;
             for (int i = 0; i < 16; ++i) r.Files.push_back({"bgm/t" + std::to_string(i) + ".mp3", 536870912, digestOf('0'), "replace"});
         }},
        {"seed folders", [](Release& r) {
             r.Files.push_back({"mark/guild.tga", 3, digestOf('0'), "seed"});
             r.Files.push_back({"upload/shot.jpg", 3, digestOf('0'), "seed"});
         }},
        {"date with fraction and offset", [](Release& r) { r.PublishedUTC = "2024-05-01T12:00:00.25+02:00"; }},
        {"minPatcher is not validated", [](Release& r) { r.MinPatcher = "garbage"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Release r = validRelease();
        c.change(r);
        const Status st = Validate(r);
        EXPECT_TRUE(st) << st.error().msg;
    }
}

TEST(ParseDate, AcceptedAndRefusedForms) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"2024-05-01T12:00:00Z", true},
        {"2024-05-01T12:00:00.123456789Z", true},
        {"2024-05-01T12:00:00.5+02:00", true},
        {"2024-05-01T12:00:00-07:30", true},
        {"2024-05-01T7:05:09Z", true},  // one-digit hour
        {"2024-05-01T12:00:00", true},
        {"2024-05-01T12:00:00.75", true},
        {"2024-05-01 12:00:00Z", true},
        {"2024-05-01 12:00:00.1+01:00", true},
        {"2024-05-01", true},
        {"2024-02-29", true},  // leap year
        {"2000-02-29", true},
        {"2024-12-31T23:59:59Z", true},
        {"2023-02-29", false},
        {"1900-02-29", false},
        {"2024-02-30", false},
        {"2024-04-31", false},
        {"2024-13-01", false},
        {"2024-00-10", false},
        {"2024-05-00", false},
        {"2024-5-01", false},
        {"24-05-01", false},
        {"2024-05-01T24:00:00Z", false},
        {"2024-05-01T12:60:00Z", false},
        {"2024-05-01T12:00:60Z", false},
        {"2024-05-01T12:0:00Z", false},
        {"2024-05-01T123:00:00Z", false},
        {"2024-05-01t12:00:00Z", false},
        {"2024-05-01T12:00:00z", false},
        {"2024-05-01T12:00:00.Z", false},
        {"2024-05-01T12:00:00,5Z", false},
        {"2024-05-01T12:00:00+0200", false},
        {"2024-05-01T12:00:00+2:00", false},
        {"2024-05-01T12:00:00+24:00", true},  // offsets up to 24 hours and 60 minutes occur in the wild
        {"2024-05-01T12:00:00-00:60", true},
        {"2024-05-01T12:00:00+25:00", false},
        {"2024-05-01T12:00:00+01:61", false},
        {"2024-05-01 12:00:00", false},  // blank form needs a zone
        {"2024-05-01T12:00Z", false},
        {"2024-05-01Z", false},
        {" 2024-05-01", false},
        {"2024-05-01 ", false},
        {"2024-05-01T12:00:00Zjunk", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseDate(c.text), c.ok) << c.text;
    }
}

TEST(ParseVersion, PartsAndRefusals) {
    using V = std::array<int64_t, 4>;
    struct Case {
        std::string text;
        std::optional<V> want;
    };
    const Case cases[] = {
        {"1.4", V{1, 4, -1, -1}},
        {"1.4.5", V{1, 4, 5, -1}},
        {"1.4.5.0", V{1, 4, 5, 0}},
        {"01.004.5", V{1, 4, 5, -1}},
        {"  1.2\t\n", V{1, 2, -1, -1}},
        {"\xC2\xA0" "3.4", V{3, 4, -1, -1}},  // no-break space is white space too
        {"9223372036854775807.0", V{INT64_MAX, 0, -1, -1}},
        {"1", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..2", std::nullopt},
        {"1.2.", std::nullopt},
        {"1.4.5-beta", std::nullopt},
        {"+1.4", std::nullopt},
        {"1.-4", std::nullopt},
        {"1. 4", std::nullopt},
        {"1.x", std::nullopt},
        {"9223372036854775808.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseVersion(c.text), c.want) << c.text;
    }
}

TEST(Outdated, ComparesWithTheUpdateRules) {
    ASSERT_EQ(compatVersion, "1.4.5");  // the cases below are written against these rules
    struct Case {
        std::string minPatcher;
        bool outdated;
    };
    const Case cases[] = {
        {"", false},         {"1.4.5", false},  {"1.4", false},       {"1.4.5.0", false},
        {"1.4.4.9", false},  {"0.9", false},    {"1.3.99", false},    {"1.4.5.1", true},
        {"1.5", true},       {"01.4.6", true},  {"2.0", true},        {"1.4.5-beta", false},
        {"garbage", false},  {" 1.4.6 ", true}, {"1.4.10", true},
        // A part beyond 64 bits is more than any rules this updater has, not unparsable.
        {"1.4.99999999999999999999", true}, {"99999999999999999999.0", true},
        {"1.3.99999999999999999999", false}, {"1.4.5.99999999999999999999", true},
        {"1.4.99999999999999999999-beta", false},
    };
    for (const Case& c : cases) {
        Release r = validRelease();
        r.MinPatcher = c.minPatcher;
        const auto got = Outdated(r);
        EXPECT_EQ(got.has_value(), c.outdated) << c.minPatcher;
        if (got) {
            EXPECT_EQ(*got, c.minPatcher);
        }
    }
}

// The document of validRelease() with text put into its first file entry (VarnokQX3.exe).
std::string withFirstEntryField(const std::string& field) {
    std::string doc = encodeRelease(validRelease());
    const size_t end = doc.find('}', doc.find("\"VarnokQX3.exe\""));
    doc.insert(end, "," + field);
    return doc;
}

// What the reader of manifest.bundle and installed.bundle makes of a file's chunk index field.
TEST(ChunksField, ReadValidatedOrRefused) {
    const std::string a64 = digestOf('a');
    const std::string refused = "ungültige oder doppelte Dateiangabe: \"VarnokQX3.exe\"";
    struct Case {
        std::string name;
        std::string field;  // empty: no field at all
        std::optional<ChunkRef> want;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"absent", "", std::nullopt, ""},
        {"present", R"("chunks":{"size":300,"sha256":")" + a64 + "\"}", ChunkRef{300, a64}, ""},
        {"keys in other case", R"("CHUNKS":{"Size":300,"SHA256":")" + a64 + "\"}", ChunkRef{300, a64}, ""},
        {"null", R"("chunks":null)", std::nullopt, ""},
        {"later duplicate wins", R"("chunks":{"size":5,"sha256":")" + a64 + R"("},"chunks":null)", std::nullopt, ""},
        {"smallest size", R"("chunks":{"size":1,"sha256":")" + a64 + "\"}", ChunkRef{1, a64}, ""},
        {"largest size", R"("chunks":{"size":)" + std::to_string(maxChunkIndexBytes) + R"(,"sha256":")" + a64 + "\"}",
         ChunkRef{maxChunkIndexBytes, a64}, ""},
        {"unknown keys inside", R"("chunks":{"size":3,"sha256":")" + a64 + R"(","algo":"gear"})", ChunkRef{3, a64}, ""},
        {"size 0", R"("chunks":{"size":0,"sha256":")" + a64 + "\"}", std::nullopt, refused},
        {"negative size", R"("chunks":{"size":-1,"sha256":")" + a64 + "\"}", std::nullopt, refused},
        {"size above the largest index",
         R"("chunks":{"size":)" + std::to_string(maxChunkIndexBytes + 1) + R"(,"sha256":")" + a64 + "\"}", std::nullopt,
         refused},
        {"upper-case digest", R"("chunks":{"size":3,"sha256":")" + std::string(64, 'A') + "\"}", std::nullopt, refused},
        {"short digest", R"("chunks":{"size":3,"sha256":")" + std::string(63, 'a') + "\"}", std::nullopt, refused},
        {"empty object", R"("chunks":{})", std::nullopt, refused},
        {"a number", R"("chunks":5)", std::nullopt,
         "ungültiges Releaseverzeichnis: json: cannot unmarshal number into struct field Release.files.chunks of type "
         "ChunkRef"},
        {"size as text", R"("chunks":{"size":"3"})", std::nullopt,
         "ungültiges Releaseverzeichnis: json: cannot unmarshal string into struct field Release.files.chunks.size of "
         "type int64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string doc = c.field.empty() ? encodeRelease(validRelease()) : withFirstEntryField(c.field);
        auto rel = ReadBundle(testing::signedBundle(BundleKind::release, doc), testing::devPublic());
        if (!c.error.empty()) {
            ASSERT_FALSE(rel);
            EXPECT_EQ(rel.error().msg, c.error);
            EXPECT_EQ(rel.error().kind, Kind::integrity);
            continue;
        }
        ASSERT_TRUE(rel) << rel.error().msg;
        EXPECT_EQ(rel->Files[0].Chunks, c.want);
        // The rest of the entry and the other entries are read as without the field.
        ReleaseFile plain = rel->Files[0];
        plain.Chunks.reset();
        EXPECT_EQ(plain, validRelease().Files[0]);
        const std::vector<ReleaseFile> want = validRelease().Files;
        EXPECT_EQ(std::vector<ReleaseFile>(rel->Files.begin() + 1, rel->Files.end()),
                  std::vector<ReleaseFile>(want.begin() + 1, want.end()));
    }
}

TEST(ChunksField, WrittenAfterThePolicyAndOnlyWhenPresent) {
    Release r = validRelease();
    EXPECT_EQ(encodeRelease(r).find("chunks"), std::string::npos);
    r.Files[1].Chunks = ChunkRef{4400, digestOf('7')};
    const std::string doc = encodeRelease(r);
    EXPECT_NE(doc.find(R"({"path":"pack/root.pck","size":2000,"sha256":")" + digestOf('b') +
                       R"(","policy":"replace","chunks":{"size":4400,"sha256":")" + digestOf('7') + "\"}}"),
              std::string::npos)
        << doc;
    EXPECT_EQ(doc.find("chunks"), doc.rfind("chunks")) << "only the entry that has one";
    auto back = ReadBundle(testing::signedBundle(BundleKind::release, doc), testing::devPublic());
    ASSERT_TRUE(back) << back.error().msg;
    EXPECT_EQ(*back, r);
}

// What is installed is the file: how it may be fetched does not make two entries differ.
TEST(ChunksField, SameFileLooksAtPathSizeDigestAndPolicyOnly) {
    const ReleaseFile base{"pack/root.pck", 2000, digestOf('b'), "replace", std::nullopt};
    struct Case {
        const char* name;
        std::function<void(ReleaseFile&)> change;
        bool same;
    };
    const Case cases[] = {
        {"unchanged", [](ReleaseFile&) {}, true},
        {"an index added", [](ReleaseFile& f) { f.Chunks = ChunkRef{44, digestOf('1')}; }, true},
        {"another path", [](ReleaseFile& f) { f.Path = "pack/Root.pck"; }, false},
        {"another size", [](ReleaseFile& f) { f.Size = 2001; }, false},
        {"another digest", [](ReleaseFile& f) { f.SHA256 = digestOf('c'); }, false},
        {"another policy", [](ReleaseFile& f) { f.Policy = "seed"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseFile other = base;
        c.change(other);
        EXPECT_EQ(SameFile(base, other), c.same);
        EXPECT_EQ(SameFile(other, base), c.same);
    }
    ReleaseFile indexed = base, reindexed = base;
    indexed.Chunks = ChunkRef{44, digestOf('1')};
    reindexed.Chunks = ChunkRef{88, digestOf('2')};
    EXPECT_TRUE(SameFile(indexed, reindexed));
}

}  // namespace
}  // namespace varnok
