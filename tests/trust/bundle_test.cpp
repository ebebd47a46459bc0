/*
 * Checks that the release and xplat bundle readers accept correctly signed documents and refuse
 * others with an exact message. A bundle holds 8 bytes of magic, a 4-byte length, a 384-byte
 * signature and, from byte 396, a JSON document. Damage done after signing exercises the container
 * and signature checks; damage done before signing carries a valid signature and so reaches the
 * UTF-8, decoding and validation checks. Many tests loop over readers() to put both kinds through
 * the same cases, and the last ones cover key loading and the signer.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>
#include <vector>

#include "common/strings.h"
#include "trust_fixtures.h"
#include "trust/bundle.h"
#include "trust/sign.h"

namespace varnok {
namespace {

using testing::devKey;
using testing::devPublic;
using testing::signedBundle;
using testing::validRelease;
using testing::validXplat;

// Both readers behind one signature, so a table can run against either.
struct Reader {
    BundleKind kind;
    std::string magic;
    // The magic of the other kind, used to show that a reader refuses a bundle that is well formed
    // but not its own.
    std::string otherMagic;
    // Largest accepted size of the whole bundle in bytes, with the 396 bytes before the document
    // included.
    size_t limit;
    // Expected error texts. decodePrefix is only the beginning of a message; the decoder's own
    // text follows it.
    std::string formatMsg, incompleteMsg, signatureMsg, utf8Msg, decodePrefix;
    std::string validDoc;
};

// The two readers return different record types, so the record is dropped and only success or the
// error is passed on. Tests that look at decoded fields call the readers directly.
Status readWith(const Reader& r, std::string_view bytes, const PublicKey& key) {
    if (r.kind == BundleKind::release) {
        auto rel = ReadBundle(bytes, key);
        if (!rel) return std::unexpected(rel.error());
        return {};
    }
    auto x = ReadXplatBundle(bytes, key);
    if (!x) return std::unexpected(x.error());
    return {};
}

std::vector<Reader> readers() {
    return {
        {BundleKind::release, "VKQX3UP1", "VKQX3XP1", 2097152, "ungültiges Updateformat",
         "unvollständiges Updateverzeichnis", "Die Update-Signatur ist ungültig. Es wurde nichts installiert.",
         "Updateverzeichnis ist kein gültiges UTF-8", "ungültiges Releaseverzeichnis: ",
         encodeRelease(validRelease())},
        {BundleKind::xplat, "VKQX3XP1", "VKQX3UP1", 65536, "ungültiges Paketverzeichnis (xplat.bundle)",
         "unvollständiges Paketverzeichnis (xplat.bundle)", "Die Signatur des Paketverzeichnisses ist ungültig.",
         "Paketverzeichnis ist kein gültiges UTF-8", "ungültiges Paketverzeichnis: ", encodeXplat(validXplat())},
    };
}

std::string withLength(std::string bundle, int32_t length) {
    // The length is stored in bytes 8 to 11, lowest byte first: 300 becomes 2C 01 00 00, and -1
    // becomes FF FF FF FF. The conversion to unsigned keeps the shifts well defined for negative
    // values. The bundle must have at least 12 bytes.
    const auto u = static_cast<uint32_t>(length);
    for (size_t i = 0; i < 4; ++i) bundle[8 + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
    return bundle;
}

std::string flipBit(std::string s, size_t at) {
    // Exclusive-or with 0x10 changes exactly one bit and keeps the size, so the stored length
    // still fits the document.
    s[at] = static_cast<char>(s[at] ^ 0x10);
    return s;
}

// A signed bundle of exactly `total` bytes: the valid document padded with trailing blanks.
std::string paddedTo(const Reader& r, size_t total) {
    std::string doc = r.validDoc;
    // total must be at least 396 plus the document size, or the unsigned subtraction wraps round.
    // For the xplat limit of 65536 the padded document has 65140 bytes. Padding happens before
    // signing, so the signature covers the blanks.
    doc.append(total - 396 - doc.size(), ' ');
    return signedBundle(r.kind, doc);
}

TEST(Bundle, SignedDocumentsRoundTrip) {
    const Release rel = validRelease();
    auto got = ReadBundle(signedBundle(BundleKind::release, encodeRelease(rel)), devPublic());
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(*got, rel);

    // The second pass sets fields beyond those of the plain fixture, so that a field lost by the
    // encoder or the decoder shows up as a difference.
    Release withExtras = rel;
    withExtras.Format = 2;
    withExtras.MinPatcher = "1.4.5";
    withExtras.Launcher = LauncherInfo{"2.0.1", "VarnokLauncher.exe", 77, testing::digestOf('9'), "cfg"};
    got = ReadBundle(signedBundle(BundleKind::release, encodeRelease(withExtras)), devPublic());
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(*got, withExtras);

    const XplatRelease x = validXplat();
    auto gotX = ReadXplatBundle(signedBundle(BundleKind::xplat, encodeXplat(x)), devPublic());
    ASSERT_TRUE(gotX) << gotX.error().msg;
    EXPECT_EQ(*gotX, x);
}

// Every failing step with its exact message, for both readers.
TEST(Bundle, EachStepFailsWithItsMessage) {
    // The first two keys are refused for their size or type. otherKey has the accepted type and
    // size, so it gets as far as the signature check and fails there.
    const PublicKey weak = testing::publicOf(testing::generatedKeyPem("RSA", 2048));
    const PublicKey ec = testing::publicOf(testing::generatedKeyPem("EC", 0));
    const PublicKey otherKey = testing::publicOf(testing::generatedKeyPem("RSA", 3072));
    for (const Reader& r : readers()) {
        SCOPED_TRACE(r.magic);
        const std::string good = signedBundle(r.kind, r.validDoc);
        // Without this check the failures below could come from a broken fixture and not from the
        // damage each case does.
        ASSERT_TRUE(readWith(r, good, devPublic()));

        const std::string header = good.substr(0, 396);
        // One byte over the limit: for xplat 65537 bytes in all. The length field is then
        // rewritten to 65141, so that it agrees with the data and the size bound is the only rule
        // broken.
        std::string tooBig = good + std::string(r.limit - good.size() + 1, ' ');
        tooBig = withLength(tooBig, static_cast<int32_t>(tooBig.size() - 396));
        std::string invalidUtf8 = r.validDoc;
        // Inserting before the last character puts the key inside the closing brace, so the JSON
        // structure stays intact. C3 announces a two-byte character, but 28 is no continuation
        // byte.
        invalidUtf8.insert(invalidUtf8.size() - 1, ",\"x\":\"\xC3\x28\"");
        std::string overlong = r.validDoc;
        // C0 AF spells the slash in two bytes where one is enough; UTF-8 forbids such overlong
        // forms.
        overlong.insert(overlong.size() - 1, ",\"x\":\"\xC0\xAF\"");

        struct Case {
            std::string name;
            std::string bytes;
            PublicKey key;
            std::string msg;
        };
        // Each row breaks one thing and names the message expected for it. The document length is
        // good.size() - 396, so subtracting 397 states one byte too few and 395 one too many. Rows
        // that call signedBundle sign the faulty document itself, which takes them past the
        // signature check.
        const std::vector<Case> cases = {
            {"header only", header, devPublic(), r.formatMsg},
            {"empty", "", devPublic(), r.formatMsg},
            {"over the bound", tooBig, devPublic(), r.formatMsg},
            {"other kind's magic", r.otherMagic + good.substr(8), devPublic(), r.formatMsg},
            {"foreign data", "PK\x03\x04" + good.substr(4), devPublic(), r.formatMsg},
            {"length 0", withLength(good, 0), devPublic(), r.incompleteMsg},
            {"negative length", withLength(good, -1), devPublic(), r.incompleteMsg},
            {"length one short", withLength(good, static_cast<int32_t>(good.size() - 397)), devPublic(),
             r.incompleteMsg},
            {"length one long", withLength(good, static_cast<int32_t>(good.size() - 395)), devPublic(),
             r.incompleteMsg},
            {"no key", good, PublicKey(), "falscher Schlüssel"},
            {"2048-bit key", good, weak, "falscher Schlüssel"},
            {"not an RSA key", good, ec, "falscher Schlüssel"},
            {"flipped bit in the document", flipBit(good, good.size() - 3), devPublic(), r.signatureMsg},
            {"flipped bit in the signature", flipBit(good, 200), devPublic(), r.signatureMsg},
            {"signed by another key", good, otherKey, r.signatureMsg},
            {"invalid UTF-8 under a valid signature", signedBundle(r.kind, invalidUtf8), devPublic(), r.utf8Msg},
            {"overlong UTF-8 under a valid signature", signedBundle(r.kind, overlong), devPublic(), r.utf8Msg},
            {"second object after the value", signedBundle(r.kind, r.validDoc + "\n{}"), devPublic(),
             r.decodePrefix + "zusätzliche Daten"},
            {"text after the value", signedBundle(r.kind, r.validDoc + " x"), devPublic(),
             r.decodePrefix + "zusätzliche Daten"},
            {"a string where a number is wanted", signedBundle(r.kind, R"({"serial":"7"})"), devPublic(),
             r.decodePrefix + "json: cannot unmarshal string into struct field " +
                 (r.kind == BundleKind::release ? "Release" : "XplatRelease") + ".serial of type int64"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Status st = readWith(r, c.bytes, c.key);
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().msg, c.msg);
            // Every row expects the integrity kind, a wrong key included, so callers can tell the
            // refusals apart only by message.
            EXPECT_EQ(st.error().kind, Kind::integrity);
            // Nothing is left on OpenSSL's error queue for the TLS code that runs next.
            EXPECT_EQ(ERR_peek_error(), 0u);
        }
    }
}

TEST(Bundle, SizeBoundsAreInclusive) {
    for (const Reader& r : readers()) {
        SCOPED_TRACE(r.magic);
        // 397 bytes with length 1 is well-formed and gets as far as the signature.
        std::string minimal = testing::signedBundle(r.kind, r.validDoc).substr(0, 396) + "{";
        // The signature was made for the full document, while the document is now a single brace.
        // The length has to be set to 1 or the bundle would be refused as incomplete before the
        // signature counts.
        minimal = withLength(minimal, 1);
        ASSERT_EQ(minimal.size(), 397u);
        Status st = readWith(r, minimal, devPublic());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().msg, r.signatureMsg);

        // A one-byte document that is signed passes the container and fails only its decoding.
        st = readWith(r, signedBundle(r.kind, "1"), devPublic());
        ASSERT_FALSE(st);
        // The document 1 is valid JSON but no object, so the refusal carries the decoder's prefix
        // and not a container message.
        EXPECT_TRUE(st.error().msg.starts_with(r.decodePrefix)) << st.error().msg;

        // A bundle of exactly the largest size is read in full.
        EXPECT_TRUE(readWith(r, paddedTo(r, r.limit), devPublic()));
        // Trailing blanks and line feeds are white space, not extra data.
        EXPECT_TRUE(readWith(r, signedBundle(r.kind, r.validDoc + " \n\r\t\n"), devPublic()));
    }
}

TEST(Bundle, SyntaxErrorsCarryTheDecoderMessage) {
    for (const Reader& r : readers()) {
        SCOPED_TRACE(r.magic);
        // Cut off after a key, an unquoted key, blanks without a value, a byte order mark and a
        // trailing comma. The mark is valid UTF-8, so it passes the encoding check and is refused
        // by the decoder.
        for (const std::string doc : {"{\"serial\":", "{serial:1}", "   ", "\xEF\xBB\xBF{}", "[1,]"}) {
            SCOPED_TRACE(doc);
            const Status st = readWith(r, signedBundle(r.kind, doc), devPublic());
            ASSERT_FALSE(st);
            EXPECT_TRUE(st.error().msg.starts_with(r.decodePrefix)) << st.error().msg;
            EXPECT_GT(st.error().msg.size(), r.decodePrefix.size()) << "the decoder's message is missing";
            // A syntax error must not be mistaken for a complete value followed by more text.
            EXPECT_NE(st.error().msg, r.decodePrefix + "zusätzliche Daten");
        }
    }
}

// A type error inside the value is reported before the data that follows it.
TEST(Bundle, DecodingPrecedesTheExtraDataCheck) {
    // Two faults in one document: a string where format wants a number, and a second object behind
    // the first. The expected message names the first, so the order of the two checks is fixed
    // here.
    const std::string doc = R"({"format":"one"} {"format":1})";
    auto rel = ReadBundle(signedBundle(BundleKind::release, doc), devPublic());
    ASSERT_FALSE(rel);
    EXPECT_EQ(rel.error().msg,
              "ungültiges Releaseverzeichnis: json: cannot unmarshal string into struct field Release.format of type int");
}

TEST(Bundle, UnknownKeysAreIgnoredInAReleaseAndRefusedInAPackageDirectory) {
    std::string relDoc = encodeRelease(validRelease());
    // Position 1 is just behind the opening brace, so the unknown key comes before the known ones
    // and its nested value must be skipped completely for them to be read.
    relDoc.insert(1, R"("channelNote":{"deep":[1,2,{"x":null}]},)");
    auto rel = ReadBundle(signedBundle(BundleKind::release, relDoc), devPublic());
    ASSERT_TRUE(rel) << rel.error().msg;
    EXPECT_EQ(*rel, validRelease());

    // Unknown keys inside a file entry are ignored too.
    std::string relFileExtra = encodeRelease(validRelease());
    // Replaces the opening brace of the first file entry with a brace plus an extra key. This
    // relies on the encoder writing path as the first key of an entry; otherwise find returns npos
    // and replace throws.
    relFileExtra.replace(relFileExtra.find("{\"path\""), 1, R"({"mode":"0644",)");
    EXPECT_TRUE(ReadBundle(signedBundle(BundleKind::release, relFileExtra), devPublic()));

    const std::string xDoc = encodeXplat(validXplat());
    struct Case {
        std::string doc;
        std::string msg;
    };
    // Both documents are changed before signing, so the signature holds and the unknown key alone
    // causes the refusal. The message must name that key.
    const Case cases[] = {
        {"{\"extra\":1," + xDoc.substr(1), "ungültiges Paketverzeichnis: json: unknown field \"extra\""},
        {[&] {
             std::string d = xDoc;
             d.replace(d.find("\"minSystem\""), 0, "\"notes\":\"x\",");
             return d;
         }(),
         "ungültiges Paketverzeichnis: json: unknown field \"notes\""},
    };
    for (const Case& c : cases) {
        auto x = ReadXplatBundle(signedBundle(BundleKind::xplat, c.doc), devPublic());
        ASSERT_FALSE(x);
        EXPECT_EQ(x.error().msg, c.msg);
    }
}

// Keys match without regard to case, a later duplicate wins, and null empties a field.
TEST(Bundle, DocumentKeyRules) {
    const std::string files = encodeRelease(validRelease());
    // Cuts out the array from the first opening to the last closing bracket, both included, hence
    // the + 1: brackets at 10 and 50 give 41 characters. It works only while the file list is the
    // outermost and only top-level array of the document.
    const std::string filesArray = files.substr(files.find('['), files.rfind(']') - files.find('[') + 1);
    struct Case {
        std::string name;
        std::string doc;
        int64_t serial;
        std::string minPatcher;
        bool launcher;
    };
    // The upper-case FILES makes every case depend on case folding as well. The text has no
    // closing brace, so each row adds one.
    const std::string common = R"("publishedUtc":"2024-05-01","FILES":)" + filesArray;
    // Duplicates are settled by position and not by how exactly the key is spelled: in 5, 6, 8 the
    // last one, 8, is kept. The bytes C5 BF are the long s, which counts as s in serial. That
    // literal is split in two because the e after BF is a hex digit and would be read as part of
    // the escape.
    const std::vector<Case> cases = {
        {"upper and mixed case keys", R"({"FORMAT":1,"Serial":5,)" + common + "}", 5, "", false},
        {"later duplicate wins", R"({"format":1,"serial":5,"SERIAL":9,)" + common + "}", 9, "", false},
        {"exact duplicate after a folded one", R"({"format":1,"serial":5,"Serial":6,"serial":8,)" + common + "}", 8,
         "", false},
        {"long s and Kelvin sign fold onto ASCII", "{\"format\":1,\"\xC5\xBF" "erial\":11," + common + "}", 11, "",
         false},
        {"null empties a field", R"({"format":1,"serial":3,"minPatcher":"1.9","minpatcher":null,)" + common + "}", 3,
         "", false},
        {"null launcher", R"({"format":1,"serial":3,"launcher":null,)" + common + "}", 3, "", false},
        {"launcher kept", R"({"format":1,"serial":3,"launcher":{"VERSION":"1","size":2},)" + common + "}", 3, "",
         true},
        {"largest serial", R"({"format":1,"serial":9223372036854775807,)" + common + "}", INT64_MAX, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rel = ReadBundle(signedBundle(BundleKind::release, c.doc), devPublic());
        ASSERT_TRUE(rel) << rel.error().msg;
        EXPECT_EQ(rel->Serial, c.serial);
        EXPECT_EQ(rel->MinPatcher, c.minPatcher);
        // A launcher given as null must leave the optional empty, not filled with a default
        // record.
        EXPECT_EQ(rel->Launcher.has_value(), c.launcher);
        EXPECT_EQ(rel->Files, validRelease().Files);
    }
    // Index 6 is the row named "launcher kept"; a row inserted before it would shift the index.
    // VERSION in capitals shows that folding applies inside nested objects too.
    auto withLauncher = ReadBundle(signedBundle(BundleKind::release, cases[6].doc), devPublic());
    ASSERT_TRUE(withLauncher);
    EXPECT_EQ(withLauncher->Launcher->Version, "1");
    EXPECT_EQ(withLauncher->Launcher->Size, 2);
}

TEST(Bundle, IntegerAndTypeRules) {
    const std::string files = encodeRelease(validRelease());
    const std::string filesArray = files.substr(files.find('['), files.rfind(']') - files.find('[') + 1);
    // Starts with a comma and closes the object, so the rows leave their own object open. It also
    // brings a valid file list: the rows with a bad files value show that a later good duplicate
    // does not cancel the earlier type error.
    const std::string tail = R"(,"publishedUtc":"2024-05-01","files":)" + filesArray + "}";
    const std::string pre = "ungültiges Releaseverzeichnis: json: cannot unmarshal ";
    struct Case {
        std::string doc;
        std::string msg;
    };
    // Integers are judged by their spelling, so 1.0 and 1e2 are refused although their values are
    // whole. The two long serials lie one beyond either end of the int64 range. A number refused
    // for an integer field is quoted in the message, while 145 in a string field is reported as
    // just "number". A top-level null causes no decoder message and ends at the plain text that a
    // failed validation gives.
    const Case cases[] = {
        {R"({"format":1,"serial":1.0)" + tail, pre + "number 1.0 into struct field Release.serial of type int64"},
        {R"({"format":1,"serial":1e2)" + tail, pre + "number 1e2 into struct field Release.serial of type int64"},
        {R"({"format":1,"serial":9223372036854775808)" + tail,
         pre + "number 9223372036854775808 into struct field Release.serial of type int64"},
        {R"({"format":1,"serial":-9223372036854775809)" + tail,
         pre + "number -9223372036854775809 into struct field Release.serial of type int64"},
        {R"({"format":true,"serial":1)" + tail, pre + "bool into struct field Release.format of type int"},
        {R"({"format":1,"serial":1,"minPatcher":145)" + tail,
         pre + "number into struct field Release.minPatcher of type string"},
        {R"({"format":1,"serial":1,"files":{})" + tail,
         pre + "object into struct field Release.files of type []ReleaseFile"},
        {R"({"format":1,"serial":1,"files":[[]])" + tail,
         pre + "array into struct field Release.files of type ReleaseFile"},
        {R"({"format":1,"serial":1,"files":[{"size":"1"}])" + tail,
         pre + "string into struct field Release.files.size of type int64"},
        {R"({"format":1,"serial":1,"launcher":"x")" + tail,
         pre + "string into struct field Release.launcher of type LauncherInfo"},
        {R"([1,2])", pre + "array into value of type Release"},
        {R"("text")", pre + "string into value of type Release"},
        {R"(null)", "ungültiges Releaseverzeichnis"},
        // Negative and zero serials decode; validation refuses them.
        {R"({"format":1,"serial":-5)" + tail, "ungültiges Releaseverzeichnis"},
    };
    for (const Case& c : cases) {
        // The first 60 characters tell the rows apart; the rest is mostly the shared file list.
        SCOPED_TRACE(c.doc.substr(0, 60));
        auto rel = ReadBundle(signedBundle(BundleKind::release, c.doc), devPublic());
        ASSERT_FALSE(rel);
        EXPECT_EQ(rel.error().msg, c.msg);
        EXPECT_EQ(rel.error().kind, Kind::integrity);
    }

    auto x = ReadXplatBundle(signedBundle(BundleKind::xplat, "null"), devPublic());
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().msg, "ungültiges Paketverzeichnis");
    // The field path differs from that of a release: an entry under platforms is reported by its
    // own type, as XplatPackage.size, without the outer keys.
    x = ReadXplatBundle(signedBundle(BundleKind::xplat, R"({"platforms":{"macos":{"size":1.5}}})"), devPublic());
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().msg,
              "ungültiges Paketverzeichnis: json: cannot unmarshal number 1.5 into struct field XplatPackage.size of type int64");
}

// Validation runs on the decoded record as the last step.
TEST(Bundle, ValidationIsTheLastStep) {
    Release three = validRelease();
    // The shortened list still encodes, signs and decodes, so the message comes without a colon
    // and decoder text.
    three.Files.resize(3);
    auto rel = ReadBundle(signedBundle(BundleKind::release, encodeRelease(three)), devPublic());
    ASSERT_FALSE(rel);
    EXPECT_EQ(rel.error().msg, "ungültiges Releaseverzeichnis");

    XplatRelease x = validXplat();
    // The new entry is a copy of the macos one, so the unknown platform name is what has to be
    // refused, and the message quotes it.
    x.Platforms["windows"] = x.Platforms["macos"];
    auto gotX = ReadXplatBundle(signedBundle(BundleKind::xplat, encodeXplat(x)), devPublic());
    ASSERT_FALSE(gotX);
    EXPECT_EQ(gotX.error().msg, "unbekannte Plattform im Paketverzeichnis: \"windows\"");
}

// Unknown values of any depth are skipped without exhausting the stack.
TEST(Bundle, DeeplyNestedUnknownValueIsSkipped) {
    // The brackets alone take 1,600,000 bytes, which leaves room below the release limit of
    // 2,097,152. A greater depth must stay within that limit, or the size check would refuse the
    // bundle before the decoder sees the nesting.
    const size_t depth = 800000;
    std::string doc = encodeRelease(validRelease());
    doc.insert(1, "\"junk\":" + std::string(depth, '[') + std::string(depth, ']') + ",");
    auto rel = ReadBundle(signedBundle(BundleKind::release, doc), devPublic());
    ASSERT_TRUE(rel) << rel.error().msg;
    EXPECT_EQ(rel->Serial, validRelease().Serial);
}

TEST(Keys, PinnedAndXplatKeys) {
    const PublicKey pinned = PinnedKey().value();
    ASSERT_FALSE(pinned.empty());
    EXPECT_EQ(pinned.bits(), 3072);
    const PublicKey devPub =
        *PublicKey::fromPem(testing::readFile(testing::sourcePath("keys/dev-public.pem")));
    // EVP_PKEY_eq returns 1 only for equal keys. In a build with another pinned key the size
    // checks above have still run; the rest needs a signature by the development key and is
    // skipped.
    if (EVP_PKEY_eq(pinned.get(), devPub.get()) != 1) GTEST_SKIP() << "the build pins another publisher key";
    // The default build pins the development key: what the publisher signs with it verifies.
    EXPECT_TRUE(ReadBundle(signedBundle(BundleKind::release, encodeRelease(validRelease())), pinned));
    // Without a test modulus the xplat reader's key is expected to be the pinned one.
    if (buildTestModulus().empty()) {
        EXPECT_EQ(EVP_PKEY_eq(xplatKey().value().get(), pinned.get()), 1);
    }
}

// A key given as a bare modulus (how a test modulus is built) verifies like the PEM key.
TEST(Keys, ModulusKeyVerifies) {
    // Because n starts as null, OpenSSL allocates the number and the test has to free it.
    BIGNUM* n = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(devPublic().get(), "n", &n), 1);
    // The buffer has exactly as many bytes as the modulus needs, 384 for 3072 bits, and BN_bn2bin
    // fills it with the highest byte first.
    std::string modulus(static_cast<size_t>(BN_num_bytes(n)), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(modulus.data()));
    BN_free(n);
    std::string viaHex;
    // Going through hex and back checks both conversions on real key data before the result is
    // used to build the key.
    ASSERT_TRUE(decodeHex(hexLower(modulus), &viaHex));
    ASSERT_EQ(viaHex, modulus);
    auto key = PublicKey::fromModulus(viaHex, 65537);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->bits(), 3072);
    auto x = ReadXplatBundle(signedBundle(BundleKind::xplat, encodeXplat(validXplat())), *key);
    EXPECT_TRUE(x) << x.error().msg;
    // The wrong exponent makes a different key.
    auto wrongE = PublicKey::fromModulus(viaHex, 3);
    // Building a key with exponent 3 succeeds; the mismatch shows only when a signature is
    // verified.
    ASSERT_TRUE(wrongE);
    EXPECT_FALSE(ReadXplatBundle(signedBundle(BundleKind::xplat, encodeXplat(validXplat())), *wrongE));

    std::string out;
    // The first input has an odd number of digits, the second has the right length but no hex
    // digits.
    EXPECT_FALSE(decodeHex("abc", &out));
    EXPECT_FALSE(decodeHex("zz", &out));
}

TEST(Sign, PrivateKeysOtherThanRsa3072AreRefused) {
    struct Case {
        std::string name;
        std::string pem;
        std::string msg;
    };
    // Serves twice: as the undersized key in the table, and further down as the key that gets
    // encrypted.
    const std::string weak = testing::generatedKeyPem("RSA", 2048);
    const std::vector<Case> cases = {
        {"2048-bit RSA", weak, "private key: RSA key of 2048 bits; an RSA-3072 key is required"},
        {"EC", testing::generatedKeyPem("EC", 0), "private key: not an RSA key (id-ecPublicKey); an RSA-3072 key is required"},
        {"public key only", testing::readFile(testing::sourcePath("keys/dev-public.pem")),
         "private key: no PEM private key found"},
        {"garbage", "hello", "private key: no PEM private key found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto k = PrivateKey::fromPem(c.pem);
        ASSERT_FALSE(k);
        EXPECT_EQ(k.error().msg, c.msg);
    }

    // An encrypted key is refused without prompting for a passphrase.
    BIO* in = BIO_new_mem_buf(weak.data(), static_cast<int>(weak.size()));
    EVP_PKEY* pk = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    BIO* out = BIO_new(BIO_s_mem());
    const char pass[] = "secret";
    // The size without the terminating zero is passed, so the passphrase is the six letters alone.
    // The key inside has only 2048 bits, yet the expected message is about encryption, because the
    // size cannot be read before decryption.
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out, pk, EVP_aes_256_cbc(), pass, sizeof pass - 1, nullptr, nullptr), 1);
    char* data = nullptr;
    const long len = BIO_get_mem_data(out, &data);
    // data points into memory owned by the BIO, so the text is copied before the BIO is freed.
    const std::string encrypted(data, static_cast<size_t>(len));
    BIO_free(out);
    EVP_PKEY_free(pk);
    auto k = PrivateKey::fromPem(encrypted);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().msg, "private key: encrypted keys are not supported (decrypt it with openssl pkey)");
}

TEST(Sign, SignerRefusesWhatNoReaderTakes) {
    // The readers refuse a length of 0, so the signer must not produce such a bundle.
    auto empty = SignBundle(BundleKind::release, "", devKey());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().msg, "sign: empty document");

    for (const Reader& r : readers()) {
        SCOPED_TRACE(r.magic);
        // The largest document is the limit less the 396 bytes before it: 2,096,756 for a release
        // and 65,140 for xplat. Blanks are no JSON value, so this also shows that the signer
        // accepts content the decoder would refuse.
        const std::string atLimit(r.limit - 396, ' ');
        auto ok = SignBundle(r.kind, atLimit, devKey());
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->size(), r.limit);
        EXPECT_EQ(ok->substr(0, 8), r.magic);
        // One more byte than the document that was just accepted, which pins the bound from both
        // sides.
        auto over = SignBundle(r.kind, atLimit + " ", devKey());
        ASSERT_FALSE(over);
        EXPECT_NE(over.error().msg.find("exceeds"), std::string::npos) << over.error().msg;
    }
}

}  // namespace
}  // namespace varnok
