/*
 * Turns a transaction's journal into JSON text and back, and refuses text that does not describe a
 * journal the transaction could have written. Decoding runs in two passes: decodeJournal first
 * walks the document through decodeChange, decodeFile and decodeBool, which judge JSON types and
 * let null stand for a default, then hands the finished changes to changeValid, which judges their
 * values. One set of seen paths is shared across that second pass, so duplicates show over the
 * whole list. The encoder checks nothing, so a bad value surfaces only when the text is read back.
 */
#include "engine/journal.h"

#include <optional>
#include <set>

#include "common/json_writer.h"
#include "common/strings.h"
#include "trust/jsondoc.h"
#include "trust/policy.h"

namespace varnok {

namespace {

using jsondoc::Failure;
using jsondoc::Value;

constexpr std::string_view badJournal = "Ungültiges Wiederherstellungsprotokoll.";
constexpr std::string_view badChange = "Ungültiger Wiederherstellungspfad.";

// Null counts as false, not as an error; any other value that is not a boolean is refused and
// leaves *out untouched.
Failure decodeBool(const Value& v, std::string_view where, bool* out) {
    if (v.isNull()) {
        *out = false;
        return std::nullopt;
    }
    if (v.type != Value::Type::boolean) return jsondoc::typeError(v, where, "bool");
    *out = v.b;
    return std::nullopt;
}

Failure decodeFile(const Value& v, ReleaseFile* f) {
    *f = ReleaseFile{};
    if (v.isNull()) return std::nullopt;
    if (v.type != Value::Type::object) return jsondoc::typeError(v, "Change.File", "manifest.ReleaseFile");
    // The index i is the position in the brace list, so list and switch must keep the same order,
    // and the names must match the keys encodeJournal writes.
    return jsondoc::eachField(v, {"path", "size", "sha256", "policy"}, false, [&](size_t i, const Value& x) -> Failure {
        switch (i) {
            case 0: return jsondoc::decodeString(x, "Change.File.path", &f->Path);
            case 1: return jsondoc::decodeInt(x, "Change.File.size", "int64", &f->Size);
            case 2: return jsondoc::decodeString(x, "Change.File.sha256", &f->SHA256);
            default: return jsondoc::decodeString(x, "Change.File.policy", &f->Policy);
        }
    });
}

Failure decodeChange(const Value& v, Change* c) {
    *c = Change{};
    // A null list entry becomes a default Change and is left for changeValid to judge.
    if (v.isNull()) return std::nullopt;
    if (v.type != Value::Type::object) return jsondoc::typeError(v, "Journal.Changes", "engine.Change");
    return jsondoc::eachField(v, {"File", "Existed", "OldSize", "OldHash"}, false,
                              [&](size_t i, const Value& x) -> Failure {
                                  switch (i) {
                                      case 0: return decodeFile(x, &c->File);
                                      case 1: return decodeBool(x, "Change.Existed", &c->Existed);
                                      case 2: return jsondoc::decodeInt(x, "Change.OldSize", "int64", &c->OldSize);
                                      default: return jsondoc::decodeString(x, "Change.OldHash", &c->OldHash);
                                  }
                              });
}

// A change the transaction could have written: a policy path of the stated class, seen once
// (without regard to case), sizes in range, digests in canonical form.
bool changeValid(const Change& c, std::set<std::string>& seen) {
    const auto cls = Policy(c.File.Path);
    // The stored class must equal the one the path yields now, so a journal cannot claim a
    // different class for a path.
    if (!cls || className(*cls) != c.File.Policy) return false;
    // The insert is the duplicate test: after "Data/A.bin", the path "data/a.bin" lowers to the
    // same key and is refused.
    if (!seen.insert(asciiLower(c.File.Path)).second) return false;
    if (c.File.Size < 0 || c.File.Size > maxFileSize || !isLowerHex64(c.File.SHA256)) return false;
    // The old size and digest count only when a file existed; for a new file they are not looked
    // at. An old size of 0 is in range.
    if (c.Existed && (c.OldSize < 0 || c.OldSize > maxFileSize || !isLowerHex64(c.OldHash))) return false;
    return true;
}

}  // namespace

std::string encodeJournal(const Journal& j) {
    // Commas go before each element but the first, so no changes give "[]", which decodeJournal
    // takes as a present, empty list.
    std::string changes = "[";
    for (size_t i = 0; i < j.Changes.size(); ++i) {
        const Change& c = j.Changes[i];
        if (i > 0) changes += ',';
        JsonRecord file;
        file.field("path", std::string_view(c.File.Path))
            .field("size", JsonScalar(c.File.Size))
            .field("sha256", std::string_view(c.File.SHA256))
            .field("policy", std::string_view(c.File.Policy));
        JsonRecord rec;
        rec.raw("File", file.str())
            .field("Existed", JsonScalar(c.Existed))
            .field("OldSize", JsonScalar(c.OldSize))
            .field("OldHash", std::string_view(c.OldHash));
        changes += rec.str();
    }
    changes += ']';
    JsonRecord doc;
    doc.field("Format", JsonScalar(j.Format)).field("Applied", JsonScalar(j.Applied)).raw("Changes", changes);
    return doc.str();
}

Result<Journal> decodeJournal(std::string_view text) {
    jsondoc::Parsed p = jsondoc::parse(text);
    if (p.state != jsondoc::Parsed::State::ok) return errf(Kind::integrity, std::string(badJournal));
    const Value& root = p.root;
    Journal j;
    // The struct's default is 1, the accepted format. Starting from 0 makes a document without a
    // "Format" key fail below instead of passing by default.
    j.Format = 0;
    bool haveChanges = false;
    if (root.type == Value::Type::object) {
        Failure f = jsondoc::eachField(root, {"Format", "Applied", "Changes"}, false,
                                       [&](size_t i, const Value& x) -> Failure {
                                           switch (i) {
                                               case 0: return jsondoc::decodeInt(x, "Journal.Format", "int", &j.Format);
                                               case 1: return decodeBool(x, "Journal.Applied", &j.Applied);
                                               default: break;
                                           }
                                           // Starting clean means a further "Changes" value would
                                           // replace an earlier one, not add to it, and a null
                                           // would count as no list.
                                           j.Changes.clear();
                                           haveChanges = false;
                                           if (x.isNull()) return std::nullopt;
                                           if (x.type != Value::Type::array)
                                               return jsondoc::typeError(x, "Journal.Changes", "[]engine.Change");
                                           // Bounded before decoding: a huge list is refused unread.
                                           if (x.items.size() > maxJournalChanges) return std::string("too many");
                                           j.Changes.resize(x.items.size());
                                           for (size_t k = 0; k < x.items.size(); ++k) {
                                               if (Failure e = decodeChange(x.items[k], &j.Changes[k])) return e;
                                           }
                                           haveChanges = true;
                                           return std::nullopt;
                                       });
        if (f) return errf(Kind::integrity, std::string(badJournal));
    } else if (!root.isNull()) {
        return errf(Kind::integrity, std::string(badJournal));
    }
    // A null document also arrives here, with Format still 0, and is refused. haveChanges tells an
    // empty list, which is fine, from a missing one.
    if (j.Format != 1 || !haveChanges) return errf(Kind::integrity, std::string(badJournal));

    std::set<std::string> seen;
    for (const Change& c : j.Changes) {
        if (!changeValid(c, seen)) return errf(Kind::integrity, std::string(badChange));
    }
    return j;
}

bool validTxnName(std::string_view name) {
    // The length test means exactly 36 characters, so the loop sees 32 of them; an uppercase "A"
    // is refused.
    if (!name.starts_with("txn-") || name.size() != 4 + 32) return false;
    for (char c : name.substr(4)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace varnok
