// The journal format: what the transaction writes and what recovery accepts.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "engine/journal.h"

namespace varnok {
namespace {

// Both digests are 64 lower-case hex digits, the form the decoder accepts, and they differ so that
// a mix-up of a file's new and old digest shows when journals are compared.
const std::string hashA(64, 'a');
const std::string hashB = std::string(63, '0') + "1";

// The two changes cover both shapes of an entry: a replaced file that existed, with its old size
// and digest, and a seeded one that did not, with old size 0 and an empty old digest.
Journal sample() {
    Journal j;
    j.Applied = false;
    j.Changes.push_back(Change{ReleaseFile{"pack/root.pck", 12, hashA, "replace"}, true, 7, hashB});
    j.Changes.push_back(Change{ReleaseFile{"config/tormel.cfg", 0, hashB, "seed"}, false, 0, ""});
    return j;
}

TEST(JournalFormat, WritesCompactJsonWithFieldsInDeclaredOrderAndReadsItBack) {
    const Journal j = sample();
    const std::string text = encodeJournal(j);
    // The text is compared byte for byte, so a reordered key, an added space or a change in key
    // case fails here even if the decoder would still read the result.
    EXPECT_EQ(text, R"({"Format":1,"Applied":false,"Changes":[)"
                    R"({"File":{"path":"pack/root.pck","size":12,"sha256":")" +
                        hashA + R"(","policy":"replace"},"Existed":true,"OldSize":7,"OldHash":")" + hashB + R"("},)" +
                        R"({"File":{"path":"config/tormel.cfg","size":0,"sha256":")" + hashB +
                        R"(","policy":"seed"},"Existed":false,"OldSize":0,"OldHash":""}]})");
    auto back = decodeJournal(text);
    ASSERT_TRUE(back.has_value()) << back.error().msg;
    EXPECT_EQ(*back, j);

    // An empty list has to be written as [] and not as null, since the decoder refuses
    // "Changes":null and could not read such a journal back.
    Journal empty;
    EXPECT_EQ(encodeJournal(empty), R"({"Format":1,"Applied":false,"Changes":[]})");
    auto e = decodeJournal(encodeJournal(empty));
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->Changes.empty());
}

TEST(JournalFormat, KeysMatchWithoutRegardToCaseAndTheLaterDuplicateWins) {
    // APPLIED is false and the later applied is true, so the decoded value must be true. The
    // unknown key extra is skipped, and OldSize and OldHash may be absent here, where existed is
    // false.
    const std::string text =
        R"({"format":1,"APPLIED":false,"applied":true,"extra":[1,2],"changes":[{"file":{"PATH":"VarnokQX3.exe",)"
        R"("Size":3,"SHA256":")" +
        hashA + R"(","Policy":"replace"},"existed":false}]})";
    auto j = decodeJournal(text);
    ASSERT_TRUE(j.has_value()) << j.error().msg;
    EXPECT_TRUE(j->Applied);
    ASSERT_EQ(j->Changes.size(), 1u);
    EXPECT_EQ(j->Changes[0].File, (ReleaseFile{"VarnokQX3.exe", 3, hashA, "replace"}));
}

TEST(JournalFormat, RefusesDocumentsTheTransactionCannotHaveWritten) {
    // The first message stands for a document whose overall shape is wrong, the second for a
    // single change that breaks a rule.
    const std::string bad = "Ungültiges Wiederherstellungsprotokoll.";
    const std::string badPath = "Ungültiger Wiederherstellungspfad.";
    // The JSON is put together by hand so that values such as -1 go in unaltered. Nothing is
    // escaped, so the arguments must hold no quotes or backslashes.
    const auto change = [](const std::string& path, int64_t size, const std::string& sha, const std::string& policy,
                           bool existed, int64_t oldSize, const std::string& oldHash) {
        return R"({"File":{"path":")" + path + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + sha +
               R"(","policy":")" + policy + R"("},"Existed":)" + (existed ? "true" : "false") +
               R"(,"OldSize":)" + std::to_string(oldSize) + R"(,"OldHash":")" + oldHash + R"("})";
    };
    const auto doc = [](const std::string& changes) { return R"({"Format":1,"Applied":false,"Changes":[)" + changes + "]}"; };
    std::string many;
    // A single null change is refused with badPath, but 4097 of them must give bad: the count is
    // judged before the changes themselves.
    for (int i = 0; i < 4097; ++i) many += std::string(i ? "," : "") + "null";

    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    // Each change breaks one rule and is otherwise well formed, so the refusal can be traced to
    // that rule. 536870913 is 512 * 1024 * 1024 + 1, the first size that is too large.
    const Case cases[] = {
        {"not JSON", "{", bad},
        {"second value after the document", doc("") + " {}", bad},
        {"format 2", R"({"Format":2,"Applied":false,"Changes":[]})", bad},
        {"format as a fraction", R"({"Format":1.0,"Applied":false,"Changes":[]})", bad},
        {"changes null", R"({"Format":1,"Applied":false,"Changes":null})", bad},
        {"changes absent", R"({"Format":1,"Applied":true})", bad},
        {"4097 changes", doc(many), bad},
        {"applied as text", R"({"Format":1,"Applied":"yes","Changes":[]})", bad},
        {"a path outside the policy", doc(change("pack/../x.pck", 1, hashA, "replace", false, 0, "")), badPath},
        {"a policy other than the path's class", doc(change("config/tormel.cfg", 1, hashA, "replace", false, 0, "")),
         badPath},
        {"the same path twice in different case",
         doc(change("pack/A.pck", 1, hashA, "replace", false, 0, "") + "," +
             change("pack/a.pck", 1, hashA, "replace", false, 0, "")),
         badPath},
        {"size above 512 MiB", doc(change("pack/a.pck", 536870913, hashA, "replace", false, 0, "")), badPath},
        {"negative size", doc(change("pack/a.pck", -1, hashA, "replace", false, 0, "")), badPath},
        {"upper-case digest", doc(change("pack/a.pck", 1, std::string(64, 'A'), "replace", false, 0, "")), badPath},
        {"existed without a previous digest", doc(change("pack/a.pck", 1, hashA, "replace", true, 5, "")), badPath},
        {"existed with a previous size above 512 MiB",
         doc(change("pack/a.pck", 1, hashA, "replace", true, 536870913, hashB)), badPath},
        {"a null change", doc("null"), badPath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = decodeJournal(c.text);
        ASSERT_FALSE(j.has_value());
        // Kind and message are compared together, so a refusal for the wrong reason fails as well.
        EXPECT_EQ(j.error(), (UpdErr{Kind::integrity, c.want}));
    }

    // The limits themselves pass.
    auto edge = decodeJournal(doc(change("pack/a.pck", 536870912, hashA, "replace", true, 536870912, hashB) + "," +
                                  change("upload/shot.jpg", 0, hashB, "seed", false, 0, "")));
    // 536870912 is exactly 512 MiB and passes as new and as old size. The second change shows that
    // size 0 and an empty old digest are accepted for a file that did not exist.
    EXPECT_TRUE(edge.has_value()) << edge.error().msg;
}

TEST(JournalFormat, TransactionFolderNames) {
    struct Case {
        std::string name;
        bool ok;
    };
    // A name is txn- followed by exactly 32 lower-case hex digits. The refused ones are a digit
    // short, a digit long, in upper case, or end in g, which is no hex digit.
    const Case cases[] = {
        {"txn-" + std::string(32, 'f'), true},
        {"txn-0123456789abcdef0123456789abcdef", true},
        {"txn-" + std::string(31, 'a'), false},
        {"txn-" + std::string(33, 'a'), false},
        {"txn-" + std::string(32, 'A'), false},
        {"txn-" + std::string(31, 'a') + "g", false},
        {"TXN-" + std::string(32, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(validTxnName(c.name), c.ok) << c.name;
}

TEST(JournalFile, ReadJournalWantsARegularFileWithinTheLimit) {
    testing::TempDir client;
    auto e = NewEngine(client.path(), PinnedKey().value(), nullptr, {});
    ASSERT_TRUE(e.has_value());
    const std::string folder = client / (".varnok-patcher/txn-" + std::string(32, 'c'));
    // mkdir creates only the last level, so .varnok-patcher must already exist, which is why the
    // engine is made first.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);

    ASSERT_TRUE((*e)->writeJournal(folder, sample()).has_value());
    auto back = (*e)->readJournal(folder);
    ASSERT_TRUE(back.has_value()) << back.error().msg;
    EXPECT_EQ(*back, sample());

    const UpdErr invalid{Kind::integrity, "Wiederherstellungsprotokoll ungültig."};
    const std::string path = folder + "/journal.json";
    // JSON allows spaces after the document, so the 2 MiB of padding leaves the content valid and
    // the size alone is what gets it refused.
    testing::writeFile(path, encodeJournal(sample()) + std::string(2097152, ' '));
    auto big = (*e)->readJournal(folder);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error(), invalid);

    ::unlink(path.c_str());
    // The file has to be unlinked first, because mkdir fails on a name that is taken. The
    // directory then stands exactly where the journal is expected.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    auto dir = (*e)->readJournal(folder);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error(), invalid);
}

}  // namespace
}  // namespace varnok
