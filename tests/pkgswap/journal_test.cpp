// The swap journal: validity rules, reading and writing, the last-swap record, and the guarded
// removal of the unpack folder.
#include "pkgswap/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "pkg_fixture.h"

namespace varnok {
namespace {

using namespace varnok::testing;

// Tests the journal that records a package swap, working from two well-formed samples, one for an
// apply and one for a rollback, that the cases change a field or two at a time. The samples go
// through valid, whose error text names the broken rule, then through encoding, writing and
// reading in a state folder. The smaller last-swap record gets the same round trip. The last tests
// build real folders, put their identities into the apply sample and let removeOwnTmp decide
// whether the unpack folder is still the recorded one.
SwapJournal applyJournal() {
    SwapJournal j;
    j.V = 2;
    j.Op = SwapOp::apply;
    j.Package = "/opt/games/VarnokQX3";
    j.Old = "/opt/games/VarnokQX3.old-1.2.0-20250301-120000";
    j.Tmp = "/opt/games/.VarnokQX3-new-1.3.0-0123456789ab";
    j.New = j.Tmp + "/VarnokQX3";
    j.From = "1.2.0";
    j.To = "1.3.0";
    // Identities are device and inode. The three used by an apply are non-zero and differ; OldID
    // stays zero, because an apply that carries one is refused.
    j.PkgID = {1, 10};
    j.NewID = {1, 11};
    j.TmpID = {1, 12};
    j.UTC = "2025-03-01T12:00:00Z";
    return j;
}

// A rollback uses other fields: Old is the kept copy to bring back, Aside the name the current
// package gets, and To the version in Aside's name, 1.3.0 here. From and Tmp must stay empty and
// NewID zero, or valid refuses with Felder or Ordnerkennungen.
SwapJournal rollbackJournal() {
    SwapJournal j;
    j.V = 2;
    j.Op = SwapOp::rollback;
    j.Package = "/opt/games/VarnokQX3";
    j.Old = "/opt/games/VarnokQX3.old-1.2.0-20250301-120000";
    j.Aside = "/opt/games/VarnokQX3.rolledback-1.3.0-20250302-080000";
    j.To = "1.3.0";
    j.PkgID = {1, 10};
    j.OldID = {1, 20};
    j.UTC = "2025-03-02T08:00:00Z";
    return j;
}

// make runs when the loop reaches the row, so no row sees another's change. word has to equal the
// whole message from valid, not just occur in it.
struct ValidCase {
    const char* name;
    std::function<SwapJournal()> make;
    const char* word;  // empty: valid
};

TEST(SwapJournalValid, RulesInOrder) {
    // Turns a change into a maker that fits ValidCase. The change is captured by value because the
    // maker is called after this lambda has returned, and it starts from a fresh applyJournal on
    // each call.
    auto apply = [](auto change) {
        return [change] {
            SwapJournal j = applyJournal();
            change(j);
            return j;
        };
    };
    auto rollback = [](auto change) {
        return [change] {
            SwapJournal j = rollbackJournal();
            change(j);
            return j;
        };
    };
    // Where a journal breaks several rules, the first one in order names the error: V = 3 together
    // with To = "x" gives Paketpfad, not Versionen. The words are broad: a wrong V counts as
    // Paketpfad, an Aside set in an apply as Versionen.
    const ValidCase cases[] = {
        {"apply as written", applyJournal, ""},
        {"rollback as written", rollbackJournal, ""},
        {"version 1", apply([](SwapJournal& j) { j.V = 1; }), "Paketpfad"},
        {"relative package", apply([](SwapJournal& j) { j.Package = "opt/games/VarnokQX3"; }), "Paketpfad"},
        {"unclean package", apply([](SwapJournal& j) { j.Package = "/opt/games/x/../VarnokQX3"; }), "Paketpfad"},
        {"trailing slash", apply([](SwapJournal& j) { j.Package = "/opt/games/VarnokQX3/"; }), "Paketpfad"},
        {"package is the root", apply([](SwapJournal& j) { j.Package = "/"; }), "Paketpfad"},
        {"rule 1 before rule 2", apply([](SwapJournal& j) { j.V = 3; j.To = "x"; }), "Paketpfad"},
        {"to with leading zero", apply([](SwapJournal& j) { j.To = "1.03.0"; }), "Versionen"},
        {"to with four parts", rollback([](SwapJournal& j) { j.To = "1.3.0.1"; }), "Versionen"},
        {"unknown op", apply([](SwapJournal& j) { j.Op = SwapOp::other; }), "Vorgang"},
        {"old in another folder",
         apply([](SwapJournal& j) { j.Old = "/opt/other/VarnokQX3.old-1.2.0-20250301-120000"; }), "Sicherungspfad"},
        {"old names another version",
         apply([](SwapJournal& j) { j.Old = "/opt/games/VarnokQX3.old-1.1.0-20250301-120000"; }), "Sicherungspfad"},
        {"old of another package",
         apply([](SwapJournal& j) { j.Old = "/opt/games/Other.old-1.2.0-20250301-120000"; }), "Sicherungspfad"},
        {"old without time", apply([](SwapJournal& j) { j.Old = "/opt/games/VarnokQX3.old-1.2.0"; }),
         "Sicherungspfad"},
        {"new under another name", apply([](SwapJournal& j) { j.New = j.Tmp + "/Other"; }), "Entpackordner"},
        {"tmp in another folder",
         apply([](SwapJournal& j) {
             j.Tmp = "/opt/.VarnokQX3-new-1.3.0-0123456789ab";
             j.New = j.Tmp + "/VarnokQX3";
         }),
         "Entpackordner"},
        {"tmp with upper-case hex",
         apply([](SwapJournal& j) {
             j.Tmp = "/opt/games/.VarnokQX3-new-1.3.0-0123456789AB";
             j.New = j.Tmp + "/VarnokQX3";
         }),
         "Entpackordner"},
        {"from not three numbers",
         apply([](SwapJournal& j) {
             // Old gets the same 1.2 as From, so the two agree and the refusal has to come from
             // the form of the version. It is reported as Sicherungspfad, unlike a bad To, which
             // gives Versionen.
             j.From = "1.2";
             j.Old = "/opt/games/VarnokQX3.old-1.2-20250301-120000";
         }),
         "Sicherungspfad"},
        {"aside in an apply", apply([](SwapJournal& j) { j.Aside = "/opt/games/x"; }), "Versionen"},
        {"package id equals new id", apply([](SwapJournal& j) { j.NewID = j.PkgID; }), "Ordnerkennungen"},
        {"tmp id equals new id", apply([](SwapJournal& j) { j.TmpID = j.NewID; }), "Ordnerkennungen"},
        {"zero tmp id", apply([](SwapJournal& j) { j.TmpID = {}; }), "Ordnerkennungen"},
        {"old id in an apply", apply([](SwapJournal& j) { j.OldID = {1, 30}; }), "Ordnerkennungen"},
        {"rollback old of another package",
         rollback([](SwapJournal& j) { j.Old = "/opt/games/Other.old-1.2.0-20250301-120000"; }), "Sicherungspfad"},
        {"rollback old in another folder",
         rollback([](SwapJournal& j) { j.Old = "/srv/VarnokQX3.old-1.2.0-20250301-120000"; }), "Sicherungspfad"},
        {"aside names another version",
         rollback([](SwapJournal& j) { j.Aside = "/opt/games/VarnokQX3.rolledback-1.2.0-20250302-080000"; }),
         "Ablagepfad"},
        {"aside is an old copy",
         rollback([](SwapJournal& j) { j.Aside = "/opt/games/VarnokQX3.old-1.3.0-20250302-080000"; }), "Ablagepfad"},
        {"from in a rollback", rollback([](SwapJournal& j) { j.From = "1.2.0"; }), "Felder"},
        {"tmp in a rollback", rollback([](SwapJournal& j) { j.Tmp = "/opt/games/.VarnokQX3-new-1.3.0-0123456789ab"; }),
         "Felder"},
        {"old through a parent step",
         apply([](SwapJournal& j) { j.Old = "/opt/games/lnk/../VarnokQX3.old-1.2.0-20250301-120000"; }),
         "Sicherungspfad"},
        {"tmp with a doubled slash",
         apply([](SwapJournal& j) { j.Tmp = "/opt/games//.VarnokQX3-new-1.3.0-0123456789ab"; }), "Entpackordner"},
        {"tmp through a parent step",
         apply([](SwapJournal& j) { j.Tmp = "/opt/games/x/../.VarnokQX3-new-1.3.0-0123456789ab"; }),
         "Entpackordner"},
        {"rollback old with a doubled slash",
         rollback([](SwapJournal& j) { j.Old = "/opt/games//VarnokQX3.old-1.2.0-20250301-120000"; }),
         "Sicherungspfad"},
        {"aside through a parent step",
         rollback([](SwapJournal& j) { j.Aside = "/opt/games/lnk/../VarnokQX3.rolledback-1.3.0-20250302-080000"; }),
         "Ablagepfad"},
        {"rollback ids equal", rollback([](SwapJournal& j) { j.OldID = j.PkgID; }), "Ordnerkennungen"},
        {"new id in a rollback", rollback([](SwapJournal& j) { j.NewID = {1, 40}; }), "Ordnerkennungen"},
    };
    for (const auto& c : cases) {
        auto r = valid(c.make());
        if (std::string(c.word).empty()) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().msg);
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().msg, c.word) << c.name;
        }
    }
}

TEST(SwapJournalFile, WriteThenReadGivesTheSameJournal) {
    StateFixture f;
    // The second pass writes over the journal of the first, with no dropJournal between them, so
    // writeJournal must replace an open journal and not refuse or append.
    for (const auto& j : {applyJournal(), rollbackJournal()}) {
        ASSERT_TRUE(writeJournal(f.st, j));
        EXPECT_TRUE(journalPending(f.st));
        auto back = readJournal(f.st);
        ASSERT_TRUE(back) << back.error().msg;
        ASSERT_TRUE(back->has_value());
        EXPECT_EQ(**back, j);
    }
    dropJournal(f.st);
    EXPECT_FALSE(journalPending(f.st));
    // The result says whether reading worked, the optional inside it whether there was a journal.
    // A missing journal is therefore a success with an empty optional, and code that tests just
    // the result would take it for a journal.
    auto none = readJournal(f.st);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST(SwapJournalFile, KeysAreTheFieldNamesInDeclaredOrder) {
    SwapJournal j = applyJournal();
    // The largest 64-bit value, 2^64 - 1. It has to come out digit for digit; passing through a
    // double would round it to 18446744073709551616, and a signed type would turn it into -1.
    j.PkgID = {18446744073709551615ull, 7};
    // Compares the whole text, so key order, spacing and the empty fields count: Aside is written
    // as "" and OldID as two zeros instead of being left out.
    EXPECT_EQ(encodeJournal(j),
              "{\"V\":2,\"Op\":\"apply\",\"Package\":\"/opt/games/VarnokQX3\","
              "\"Old\":\"/opt/games/VarnokQX3.old-1.2.0-20250301-120000\","
              "\"New\":\"/opt/games/.VarnokQX3-new-1.3.0-0123456789ab/VarnokQX3\","
              "\"Tmp\":\"/opt/games/.VarnokQX3-new-1.3.0-0123456789ab\",\"Aside\":\"\",\"From\":\"1.2.0\","
              "\"To\":\"1.3.0\",\"PkgID\":{\"Dev\":18446744073709551615,\"Ino\":7},\"NewID\":{\"Dev\":1,\"Ino\":11},"
              "\"TmpID\":{\"Dev\":1,\"Ino\":12},\"OldID\":{\"Dev\":0,\"Ino\":0},\"UTC\":\"2025-03-01T12:00:00Z\"}");
}

TEST(SwapJournalFile, ReadingRefusesDamagedAndForeignJournals) {
    const std::string good = encodeJournal(applyJournal());
    std::string lowerKeys = good;
    // Keys match without regard to case; unknown keys are ignored.
    for (auto [from, to] : {std::pair{"\"Package\"", "\"PACKAGE\""}, {"\"NewID\"", "\"newid\""}}) {
        lowerKeys.replace(lowerKeys.find(from), std::string(from).size(), to);
    }
    lowerKeys.insert(1, "\"Extra\":[1,2],");
    std::string laterWins = good;
    laterWins.insert(laterWins.size() - 1, ",\"to\":\"1.4.0\"");
    // A key repeated exactly, after one that differs only in case: the last in the document wins.
    std::string repeated = good;
    // To now occurs three times, as 1.3.0, 1.4.0 and 1.5.0. A parser that merges exact repeats
    // into the place of the first would see 1.5.0, then "to", and end with 1.4.0; reading in
    // document order gives 1.5.0.
    repeated.insert(repeated.size() - 1, ",\"to\":\"1.4.0\",\"To\":\"1.5.0\"");
    // A backup name far longer than any real one is refused, not matched to exhaustion.
    std::string longOld = good;
    const std::string oldField = "VarnokQX3.old-1.2.0-";
    // Turns the leading 1 of 1.2.0 into 26171 ones. The text remains valid JSON and under the size
    // limit, so the refusal has to come from the check of Old.
    longOld.replace(longOld.find(oldField), oldField.size(), "VarnokQX3.old-" + std::string(26171, '1') + ".2.0-");

    std::string foreignOp = good;
    foreignOp.replace(foreignOp.find("\"apply\""), 7, "\"swap\"");

    struct Case {
        const char* name;
        std::string bytes;
        std::string wantMsgPrefix;  // empty: read succeeds
        std::string wantTo;
    };
    // Two failures are told apart. Text that does not parse, or a value of the wrong type, is
    // reported as damaged. Text that decodes but breaks a rule names the rule: {} and null give an
    // empty journal, which fails at Paketpfad, and cutting the text before PkgID leaves zero
    // identities, which fail at Ordnerkennungen.
    const Case cases[] = {
        {"as written", good, "", "1.3.0"},
        {"keys in other case, extra key", lowerKeys, "", "1.3.0"},
        {"later duplicate wins", laterWins, "", "1.4.0"},
        {"exact repeat after a case variant", repeated, "", "1.5.0"},
        {"backup name of 26171 digits", longOld,
         "Tauschvermerk passt nicht zu einem eigenen Pakettausch (Sicherungspfad); nichts verändert", ""},
        {"not json", "{\"V\":2,", "Tauschvermerk ist beschädigt: ", ""},
        {"trailing data", good + "{}", "Tauschvermerk ist beschädigt: ", ""},
        {"an array", "[1]", "Tauschvermerk ist beschädigt: ", ""},
        {"version as text", "{\"V\":\"2\"}", "Tauschvermerk ist beschädigt: ", ""},
        {"negative inode", "{\"PkgID\":{\"Dev\":1,\"Ino\":-1}}", "Tauschvermerk ist beschädigt: ", ""},
        {"fractional version", "{\"V\":2.5}", "Tauschvermerk ist beschädigt: ", ""},
        {"empty object",
         "{}", "Tauschvermerk passt nicht zu einem eigenen Pakettausch (Paketpfad); nichts verändert", ""},
        {"null", "null", "Tauschvermerk passt nicht zu einem eigenen Pakettausch (Paketpfad); nichts verändert", ""},
        {"an operation of its own", foreignOp,
         "Tauschvermerk passt nicht zu einem eigenen Pakettausch (Vorgang); nichts verändert", ""},
        {"missing ids", good.substr(0, good.find(",\"PkgID\"")) + "}",
         "Tauschvermerk passt nicht zu einem eigenen Pakettausch (Ordnerkennungen); nichts verändert", ""},
    };
    for (const auto& c : cases) {
        StateFixture f;
        writeFile(f.st.path("swap.journal"), c.bytes);
        auto r = readJournal(f.st);
        if (c.wantMsgPrefix.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().msg;
            ASSERT_TRUE(r->has_value()) << c.name;
            EXPECT_EQ((*r)->To, c.wantTo) << c.name;
            EXPECT_EQ((*r)->NewID, applyJournal().NewID) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind, Kind::other) << c.name;
            EXPECT_TRUE(r.error().msg.starts_with(c.wantMsgPrefix)) << c.name << ": " << r.error().msg;
            // A journal that cannot be used stays on disk. Removing it would lose the note of a
            // swap that may be half done.
            EXPECT_TRUE(journalPending(f.st)) << c.name;
        }
    }
}

TEST(SwapJournalFile, OversizedJournalAndLinkAreErrors) {
    StateFixture f;
    // One byte over 65536. Blanks alone would fail to parse too, but that gives Kind::other, so
    // integrity shows that the size is checked before parsing.
    writeFile(f.st.path("swap.journal"), std::string(65537, ' '));
    auto big = readJournal(f.st);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, Kind::integrity);

    StateFixture g;
    writeFile(g.tmp / "elsewhere.json", encodeJournal(applyJournal()));
    // The target is a good journal, so the link itself is what makes reading fail. journalPending
    // still reports it: pending means that something has the name, not that it can be read.
    ASSERT_EQ(::symlink((g.tmp / "elsewhere.json").c_str(), g.st.path("swap.journal").c_str()), 0);
    EXPECT_TRUE(journalPending(g.st));
    EXPECT_FALSE(readJournal(g.st));
}

TEST(SwapJournalFile, WritingAnInvalidJournalWritesNothing) {
    StateFixture f;
    SwapJournal j = applyJournal();
    // Equal identities break a rule, and writeJournal checks the rules before it creates the file,
    // so no journal is pending afterwards.
    j.NewID = j.TmpID;
    auto r = writeJournal(f.st, j);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "Tauschvermerk: Ordnerkennungen");
    EXPECT_EQ(r.error().kind, Kind::other);
    EXPECT_FALSE(journalPending(f.st));
}

TEST(SwapJournalFile, KeepJournalKeepsTheKindAndNamesTheJournal) {
    StateFixture f;
    const std::string tail = "; Vermerk " + f.st.path("swap.journal") + " bleibt";
    const struct {
        UpdErr in;
        Kind want;
    } cases[] = {{{Kind::disk, "voll"}, Kind::disk}, {{Kind::none, "rename a b: x"}, Kind::other}};
    for (const auto& c : cases) {
        UpdErr e = keepJournal(f.st, c.in);
        EXPECT_EQ(e.kind, c.want);
        EXPECT_EQ(e.msg, c.in.msg + tail);
    }
}

TEST(SwapRecordFile, RoundTripAndWhatCountsAsNoRecord) {
    const SwapRecord rec{"1.2.0", "1.3.0", "/opt/games/VarnokQX3", "/opt/games/VarnokQX3.old-1.2.0-20250301-120000",
                         "2025-03-01T12:00:00Z"};
    {
        StateFixture f;
        // readRecord does not say why there is no record: a missing file, one over the limit,
        // broken JSON and a missing Old or Package look the same to the caller.
        EXPECT_FALSE(readRecord(f.st));
        ASSERT_TRUE(writeRecord(f.st, rec));
        auto back = readRecord(f.st);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, rec);
    }
    std::string padded = encodeRecord(rec);
    // Blanks after the closing brace are allowed in JSON, so padding to 65536 bytes changes the
    // size and not the record. One more blank crosses the limit, and the same record is no longer
    // accepted.
    padded.resize(65536, ' ');
    std::string tooBig = padded + " ";
    const struct {
        const char* name;
        std::string bytes;
        bool record;
    } cases[] = {
        {"exactly the limit", padded, true},
        {"one byte over the limit", tooBig, false},
        {"no Old", "{\"From\":\"1.2.0\",\"To\":\"1.3.0\",\"Package\":\"/opt/games/VarnokQX3\"}", false},
        {"no Package", "{\"Old\":\"/opt/games/VarnokQX3.old-1.2.0-20250301-120000\"}", false},
        {"not json", "{\"Package\":", false},
    };
    for (const auto& c : cases) {
        StateFixture f;
        writeFile(f.st.path("last-swap.json"), c.bytes);
        EXPECT_EQ(readRecord(f.st).has_value(), c.record) << c.name;
    }
}

// A real unpack folder beside a package folder, and the journal that records it.
struct TmpFixture {
    TempDir tmp;
    SwapJournal j;
    TestOps ops;
    TmpFixture() {
        const std::string parent = tmp.path();
        j = applyJournal();
        j.Package = parent + "/VarnokQX3";
        j.Old = parent + "/VarnokQX3.old-1.2.0-20250301-120000";
        j.Tmp = parent + "/.VarnokQX3-new-1.3.0-0123456789ab";
        j.New = j.Tmp + "/VarnokQX3";
        makePackage(j.Package, "1.2.0");
        makePackage(j.New, "1.3.0");
        // The identities are read after the folders exist, because idOf returns zeros for a
        // missing path. Tmp has no call of its own: it came into being as the parent of New.
        j.PkgID = idOf(j.Package);
        j.NewID = idOf(j.New);
        j.TmpID = idOf(j.Tmp);
    }
};

TEST(RemoveOwnTmp, RemovesTheRecordedFolderWithItsContent) {
    TmpFixture f;
    // A link inside the unpacked package is removed, never followed.
    writeFile(f.tmp / "outside/keep.txt", "keep");
    ASSERT_EQ(::symlink((f.tmp / "outside").c_str(), (f.j.New + "/share/out").c_str()), 0);
    ASSERT_TRUE(removeOwnTmp(f.ops, f.j, true));
    EXPECT_FALSE(exists(f.j.Tmp));
    EXPECT_EQ(readFile(f.tmp / "outside/keep.txt"), "keep");
    EXPECT_TRUE(isDir(f.j.Package));
    // Gone already: nothing to do.
    EXPECT_TRUE(removeOwnTmp(f.ops, f.j, true));
    EXPECT_TRUE(removeOwnTmp(f.ops, f.j, false));
}

TEST(RemoveOwnTmp, EmptyFolderWithoutContent) {
    TmpFixture f;
    std::filesystem::remove_all(f.j.New);
    // The last argument says what may be inside: false demands an empty folder, true exactly the
    // unpacked package. Taking New away leaves Tmp's identity unchanged.
    ASSERT_TRUE(removeOwnTmp(f.ops, f.j, false));
    EXPECT_FALSE(exists(f.j.Tmp));
}

TEST(RemoveOwnTmp, RefusesWhatIsNotTheRecordedFolder) {
    const std::string pre = "ist nicht der im Tauschvermerk festgehaltene Ordner (";
    struct Case {
        const char* name;
        bool withContent;
        std::function<void(TmpFixture&)> arrange;
        std::string reason;
    };
    // The second-entry row expects VarnokQX3 before extra, so the listing is in byte order, where
    // capitals come first, and does not depend on the order the directory returns.
    const Case cases[] = {
        {"unpacked package still inside", false, [](TmpFixture&) {}, "erwartet leer, gefunden [\"VarnokQX3\"]"},
        {"second entry", true, [](TmpFixture& f) { writeFile(f.j.Tmp + "/extra", "x"); },
         "erwartet genau den Eintrag VarnokQX3, gefunden [\"VarnokQX3\" \"extra\"]"},
        {"unpacked folder replaced", true,
         [](TmpFixture& f) {
             ::rename(f.j.New.c_str(), (f.tmp / "moved").c_str());
             // The old folder is moved and not deleted: as long as it exists its inode is taken,
             // so the new folder under the same name surely gets another identity.
             makePackage(f.j.New, "6.6.6");
         },
         "Inhalt VarnokQX3 ist nicht der entpackte Ordner"},
        {"unpacked folder is a link", true,
         [](TmpFixture& f) {
             ::rename(f.j.New.c_str(), (f.tmp / "moved").c_str());
             ::symlink((f.tmp / "moved").c_str(), f.j.New.c_str());
         },
         "Inhalt VarnokQX3 ist nicht der entpackte Ordner"},
        {"unpack folder replaced", true,
         [](TmpFixture& f) {
             ::rename(f.j.Tmp.c_str(), (f.tmp / "moved").c_str());
             makePackage(f.j.New, "6.6.6");
         },
         "andere Ordnerkennung"},
        {"unpack folder is a link", true,
         [](TmpFixture& f) {
             ::rename(f.j.Tmp.c_str(), (f.tmp / "moved").c_str());
             ::symlink((f.tmp / "moved").c_str(), f.j.Tmp.c_str());
         },
         "ist kein normaler Ordner"},
        {"replaced between check and open", true,
         [](TmpFixture& f) {
             // Runs inside removeOwnTmp, when the path has passed its check but the folder is not
             // yet opened. The name then leads to a different folder, so the identity has to be
             // compared again on what was opened. The captured f outlasts the call, as both belong
             // to the same pass of the loop.
             f.ops.onChecked = [&f](std::string_view point, const std::string& path) {
                 if (point != "tmp-checked" || path != f.j.Tmp) return;
                 ::rename(f.j.Tmp.c_str(), (f.tmp / "moved").c_str());
                 makePackage(f.j.New, "6.6.6");
             };
         },
         "Ordner wurde während der Prüfung ersetzt"},
    };
    for (const auto& c : cases) {
        TmpFixture f;
        c.arrange(f);
        auto r = removeOwnTmp(f.ops, f.j, c.withContent);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, Kind::other) << c.name;
        EXPECT_TRUE(r.error().msg.starts_with("Entpackordner " + f.j.Tmp + " " + pre)) << c.name << ": " << r.error().msg;
        EXPECT_TRUE(r.error().msg.ends_with("); nichts entfernt")) << c.name << ": " << r.error().msg;
        EXPECT_NE(r.error().msg.find(c.reason), std::string::npos) << c.name << ": " << r.error().msg;
        // Nothing was removed: the unpacked package and whatever was moved away are still there.
        EXPECT_TRUE(exists(f.j.Tmp + "/VarnokQX3/VarnokQX3.sh")) << c.name;
        // Just the rows that rename something have a moved folder. entries returns an empty list
        // for a missing one, so without this condition the other rows would fail.
        if (exists(f.tmp / "moved")) {
            EXPECT_FALSE(entries(f.tmp / "moved").empty()) << c.name;
        }
    }
}

}  // namespace
}  // namespace varnok
