/*
 * Keeps the note of a running package swap as JSON on disk and removes the unpack folder that note
 * names. Reading goes from bounded bytes through the JSON decoder to valid, and writing passes the
 * same valid before encoding, so both directions hold to one set of rules. The note pairs folder
 * paths with folder identities, and the removal functions act only where the folder found still
 * has the recorded identity. A separate small record of a swap is read leniently: a damaged one
 * counts as none, while a damaged journal is an error.
 */
#include "pkgswap/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "common/json_writer.h"
#include "common/strings.h"
#include "fs/saferoot.h"
#include "fs/atomic_write.h"
#include "fs/read_bounded.h"
#include "trust/jsondoc.h"
#include "fs/dir_handle.h"
#include "fs/paths.h"
#include "pkgswap/names.h"

namespace varnok {

using namespace pkgswap;

namespace {


// Read with the signed documents' decoder: keys without regard to case, a later duplicate wins,
// null empties a field, unknown keys are ignored, a value of the wrong type is an error.
Result<jsondoc::Value> parseObject(std::string_view bytes) {
    jsondoc::Parsed p = jsondoc::parse(bytes);
    if (p.state == jsondoc::Parsed::State::syntax) return plainErr(p.message);
    if (p.state == jsondoc::Parsed::State::extraData) return plainErr("invalid character after top-level value");
    // A bare null document counts as an object without fields, so it decodes to defaults; whether
    // that is acceptable is decided by valid and readRecord, not here.
    if (p.root.isNull()) return jsondoc::Value(jsondoc::Value::Type::object);
    if (p.root.type != jsondoc::Value::Type::object) return plainErr("JSON-Objekt erwartet");
    return std::move(p.root);
}

Result<void> failed(const jsondoc::Failure& f) {
    if (f) return plainErr(*f);
    return {};
}

jsondoc::Failure decodeID(const jsondoc::Value& v, std::string_view where, FileID& out) {
    // Null resets the identity rather than leaving it alone, so a value set by an earlier
    // duplicate key does not survive.
    if (v.isNull()) {
        out = {};
        return std::nullopt;
    }
    if (v.type != jsondoc::Value::Type::object) return jsondoc::typeError(v, where, "FileID");
    return jsondoc::eachField(v, {"Dev", "Ino"}, false, [&](size_t i, const jsondoc::Value& x) {
        return i == 0 ? jsondoc::decodeUint(x, std::string(where) + ".Dev", "uint64", &out.Dev)
                      : jsondoc::decodeUint(x, std::string(where) + ".Ino", "uint64", &out.Ino);
    });
}

Result<SwapJournal> decodeJournal(std::string_view bytes) {
    auto doc = parseObject(bytes);
    if (!doc) return std::unexpected(doc.error());
    SwapJournal j;
    std::string op;
    // The pointer arrays and key arrays run in parallel, and the field list given to eachField
    // repeats their order after "V". Adding or moving a field means changing all of them alike, or
    // values land in the wrong member.
    std::string* const texts[] = {&op, &j.Package, &j.Old, &j.New, &j.Tmp, &j.Aside, &j.From, &j.To, &j.UTC};
    constexpr std::string_view textKeys[] = {"Op", "Package", "Old", "New", "Tmp", "Aside", "From", "To", "UTC"};
    FileID* const ids[] = {&j.PkgID, &j.NewID, &j.TmpID, &j.OldID};
    constexpr std::string_view idKeys[] = {"PkgID", "NewID", "TmpID", "OldID"};
    constexpr size_t nTexts = std::size(textKeys);
    auto f = jsondoc::eachField(
        *doc, {"V", "Op", "Package", "Old", "New", "Tmp", "Aside", "From", "To", "UTC", "PkgID", "NewID", "TmpID", "OldID"},
        false, [&](size_t i, const jsondoc::Value& v) -> jsondoc::Failure {
            if (i == 0) return jsondoc::decodeInt(v, "SwapJournal.V", "int", &j.V);
            // Index 0 is V, 1 to 9 are the texts and 10 to 13 the identities. So "New" at 4 fills
            // texts[3], and "TmpID" at 12 fills ids[12 - 1 - 9], which is ids[2].
            if (i <= nTexts) return jsondoc::decodeString(v, "SwapJournal." + std::string(textKeys[i - 1]), texts[i - 1]);
            return decodeID(v, "SwapJournal." + std::string(idKeys[i - 1 - nTexts]), *ids[i - 1 - nTexts]);
        });
    if (auto r = failed(f); !r) return std::unexpected(r.error());
    // An unknown operation is no decoding error; it becomes SwapOp::other, which valid refuses.
    j.Op = swapOpOf(op);
    return j;
}

Result<SwapRecord> decodeRecord(std::string_view bytes) {
    auto doc = parseObject(bytes);
    if (!doc) return std::unexpected(doc.error());
    SwapRecord r;
    // Must stay in the order of the key list below, since the field's index picks the target.
    std::string* const texts[] = {&r.From, &r.To, &r.Package, &r.Old, &r.UTC};
    auto f = jsondoc::eachField(*doc, {"From", "To", "Package", "Old", "UTC"}, false,
                                [&](size_t i, const jsondoc::Value& v) {
                                    return jsondoc::decodeString(v, "SwapRecord", texts[i]);
                                });
    if (auto e = failed(f); !e) return std::unexpected(e.error());
    return r;
}

std::string idJson(const FileID& id) {
    return "{\"Dev\":" + std::to_string(id.Dev) + ",\"Ino\":" + std::to_string(id.Ino) + "}";
}

// All zeros means "not recorded"; valid uses this both to demand an identity and to demand that
// one is left out.
bool zero(const FileID& id) { return id.Dev == 0 && id.Ino == 0; }

// Names quoted one by one, blank-separated in brackets: {a, b} -> ["a" "b"], {} -> [].
std::string quotedList(const std::vector<std::string>& names) {
    std::string s = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) s += ' ';
        s += goQuote(names[i]);
    }
    return s + "]";
}

// Absolute and already clean: the same-folder rules below compare text, so "a/../b" or "a//b"
// must not reach them looking like a name in the package's folder.
bool cleanAbsolute(const std::string& p) { return !p.empty() && p[0] == '/' && cleanPath(p) == p; }

}  // namespace

std::string_view swapOpText(SwapOp op) {
    switch (op) {
        case SwapOp::apply: return "apply";
        case SwapOp::rollback: return "rollback";
        case SwapOp::unpack: return "unpack";
        case SwapOp::other: break;
    }
    return {};
}

// Compares against swapOpText so that the spelling exists in one place. A new operation has to
// join this loop too, or its journals would read back as other.
SwapOp swapOpOf(std::string_view text) {
    for (SwapOp op : {SwapOp::apply, SwapOp::rollback, SwapOp::unpack}) {
        if (swapOpText(op) == text) return op;
    }
    return SwapOp::other;
}

// Looks at the journal's text alone and never at the disk. Each operation has its own set of
// fields that must be filled, and the rest must be empty, so a journal mixing two operations is
// refused. The returned message is only a short cue that readJournal and writeJournal wrap.
Status valid(const SwapJournal& j) {
    const std::string pkg = j.Package;
    // The root folder is its own parent, so nothing could lie beside it; every other path in the
    // journal must share the package's parent.
    if (j.V != 2 || !cleanAbsolute(pkg) || parentDir(pkg) == pkg) {
        return plainErr("Paketpfad");
    }
    if (!isVersion(j.To)) return plainErr("Versionen");
    if (j.Op == SwapOp::other) return plainErr("Vorgang");
    const std::string parent = parentDir(pkg);
    const std::string name = baseName(pkg);
    if (j.Op == SwapOp::unpack) {
        // The name must also carry the target version. With To 1.2.3 it has to begin
        // ".VarnokQX3-new-1.2.3-"; the closing dash keeps 1.2.30 from matching.
        if (!cleanAbsolute(j.Tmp) || parentDir(j.Tmp) != parent || !isUnpackName(baseName(j.Tmp)) ||
            !baseName(j.Tmp).starts_with(".VarnokQX3-new-" + j.To + "-")) {
            return plainErr("Entpackordner");
        }
        if (!j.Old.empty() || !j.New.empty() || !j.Aside.empty()) return plainErr("Felder");
        if (!isVersion(j.From)) return plainErr("Versionen");
        // At this stage just the installed package and the unpack folder are known, and they must
        // be two different folders.
        if (zero(j.PkgID) || zero(j.TmpID) || j.PkgID == j.TmpID || !zero(j.NewID) || !zero(j.OldID)) {
            return plainErr("Ordnerkennungen");
        }
        return {};
    }
    if (j.Op == SwapOp::apply) {
        // The name is rebuilt and compared whole. For a package "app" and From 1.2.3, the last 16
        // characters "-YYYYMMDD-HHMMSS" are taken from Old, and the result must be
        // "app.old-1.2.3-YYYYMMDD-HHMMSS". A hidden copy with a leading dot does not match.
        if (!cleanAbsolute(j.Old) || !hasOldEnding(j.Old) || parentDir(j.Old) != parent ||
            baseName(j.Old) != name + ".old-" + j.From + std::string(stampPart(j.Old))) {
            return plainErr("Sicherungspfad");
        }
        // New is always the entry VarnokQX3 inside Tmp; removeOwnTmp relies on that fixed name.
        if (!cleanAbsolute(j.Tmp) || parentDir(j.Tmp) != parent || !isUnpackName(baseName(j.Tmp)) ||
            j.New != join(j.Tmp, "VarnokQX3")) {
            return plainErr("Entpackordner");
        }
        if (!isVersion(j.From) || !j.Aside.empty()) return plainErr("Versionen");
        // The three identities must differ because recoverApply tells how far a swap got by which
        // identity lies at which path.
        if (zero(j.PkgID) || zero(j.NewID) || zero(j.TmpID) || !zero(j.OldID) || j.PkgID == j.NewID ||
            j.PkgID == j.TmpID || j.NewID == j.TmpID) {
            return plainErr("Ordnerkennungen");
        }
        return {};
    }
    // From stays empty in a rollback, so the version inside Old's name cannot be compared, only
    // its shape and the package name before it.
    if (!cleanAbsolute(j.Old) || !hasOldEnding(j.Old) || parentDir(j.Old) != parent ||
        !baseName(j.Old).starts_with(name + ".old-")) {
        return plainErr("Sicherungspfad");
    }
    // Here To is the version in the name of the package being set aside: "app" with To 1.2.3 needs
    // "app.rolledback-1.2.3-" and the time stamp.
    if (!cleanAbsolute(j.Aside) || !hasRolledBackEnding(j.Aside) || parentDir(j.Aside) != parent ||
        baseName(j.Aside) != name + ".rolledback-" + j.To + std::string(stampPart(j.Aside))) {
        return plainErr("Ablagepfad");
    }
    if (!j.New.empty() || !j.Tmp.empty() || !j.From.empty()) return plainErr("Felder");
    // A rollback only exchanges the installed and the kept folder, and recoverRollback tells its
    // states apart by these two identities.
    if (zero(j.PkgID) || zero(j.OldID) || j.PkgID == j.OldID || !zero(j.NewID) || !zero(j.TmpID)) {
        return plainErr("Ordnerkennungen");
    }
    return {};
}

// The keys must match those decodeJournal lists. Unused fields are written as empty texts and zero
// identities, which is what valid expects on the way back.
std::string encodeJournal(const SwapJournal& j) {
    JsonRecord r;
    r.field("V", JsonScalar(j.V))
        .field("Op", swapOpText(j.Op))
        .field("Package", std::string_view(j.Package))
        .field("Old", std::string_view(j.Old))
        .field("New", std::string_view(j.New))
        .field("Tmp", std::string_view(j.Tmp))
        .field("Aside", std::string_view(j.Aside))
        .field("From", std::string_view(j.From))
        .field("To", std::string_view(j.To))
        .raw("PkgID", idJson(j.PkgID))
        .raw("NewID", idJson(j.NewID))
        .raw("TmpID", idJson(j.TmpID))
        .raw("OldID", idJson(j.OldID))
        .field("UTC", std::string_view(j.UTC));
    return r.str();
}

std::string encodeRecord(const SwapRecord& rec) {
    JsonRecord r;
    r.field("From", std::string_view(rec.From)).field("To", std::string_view(rec.To)).field("Package", std::string_view(rec.Package)).field("Old", std::string_view(rec.Old)).field("UTC", std::string_view(rec.UTC));
    return r.str();
}

// No content gives an empty optional, which RecoverSwap takes as nothing to recover. Damage or a
// broken rule is an error instead, so recovery stops before any folder is touched.
Result<std::optional<SwapJournal>> readJournal(const XplatState& st) {
    auto bytes = st.readSmall(kJournalFile, int64_t(kSmallFileLimit));
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<SwapJournal>{};
    auto j = decodeJournal(**bytes);
    if (!j) return errf(Kind::other, "Tauschvermerk ist beschädigt: " + j.error().msg);
    if (auto v = valid(*j); !v) {
        return errf(Kind::other,
                    "Tauschvermerk passt nicht zu einem eigenen Pakettausch (" + v.error().msg + "); nichts verändert");
    }
    return std::optional<SwapJournal>(std::move(*j));
}

Status writeJournal(const XplatState& st, const SwapJournal& j) {
    // Checked before writing, so a journal that could not be accepted at recovery never replaces
    // the one on disk.
    if (auto v = valid(j); !v) return errf(Kind::other, "Tauschvermerk: " + v.error().msg);
    return st.write(kJournalFile, encodeJournal(j));
}

bool journalPending(const XplatState& st) {
    struct stat s;
    // lstat looks at the name itself, so a damaged journal or a dangling link counts as pending
    // too.
    return ::lstat(st.path(kJournalFile).c_str(), &s) == 0;
}

void dropJournal(const XplatState& st) {
    ::unlink(st.path(kJournalFile).c_str());
    // Flushes the folder so that the deletion itself lasts; after a power loss a returning journal
    // would describe a swap that is already settled.
    syncDir(st.dir());
}

UpdErr keepJournal(const XplatState& st, const UpdErr& e) {
    // Keeps the kind of the original error, so callers can still tell failures apart, and adds
    // where the journal lies.
    return UpdErr{e.effectiveKind(), e.msg + "; Vermerk " + st.path(kJournalFile) + " bleibt"};
}

std::optional<SwapRecord> readRecord(const XplatState& st) {
    auto bytes = st.readSmall(kRecordFile, int64_t(kSmallFileLimit));
    if (!bytes || !*bytes) return std::nullopt;
    auto r = decodeRecord(**bytes);
    // A record without a package or an old copy is as good as none.
    if (!r || r->Package.empty() || r->Old.empty()) return std::nullopt;
    return *r;
}

Status writeRecord(const XplatState& st, const SwapRecord& r) { return st.write(kRecordFile, encodeRecord(r)); }

namespace {

UpdErr tmpRefusal(const SwapJournal& j, const std::string& reason) {
    return UpdErr{Kind::other, "Entpackordner " + j.Tmp + " ist nicht der im Tauschvermerk festgehaltene Ordner (" +
                                   reason + "); nichts entfernt"};
}

// The unpack folder named by the journal, looked at before its removal: false when it is gone
// already, true when it is the recorded folder, else the refusal.
Result<bool> recordedTmp(Ops& ops, const SwapJournal& j) {
    // An error and an absent folder are kept apart: the first refuses, the second means the work
    // is already done.
    auto id = dirID(j.Tmp);
    if (!id) return std::unexpected(tmpRefusal(j, id.error().msg));
    if (!*id) return false;
    if (**id != j.TmpID) return std::unexpected(tmpRefusal(j, "andere Ordnerkennung"));
    // Reached only once the identity matched. Both callers compare it again afterwards, because
    // the folder can be replaced after this look.
    ops.checked("tmp-checked", j.Tmp);
    return true;
}

}  // namespace

Status removeUnpacked(Ops& ops, const SwapJournal& j) {
    auto refuse = [&](const std::string& reason) { return std::unexpected(tmpRefusal(j, reason)); };
    auto there = recordedTmp(ops, j);
    // A folder already gone is success, so a recovery that was itself cut off can simply run
    // again.
    if (!there || !*there) return there ? Status{} : std::unexpected(there.error());
    // Whatever the archive had put there when the run stopped goes with it; the removal never
    // leaves the folder that still has the recorded identity.
    auto parent = DirHandle::open(parentDir(j.Tmp));
    if (!parent) return refuse(parent.error().msg);
    // The recorded device and inode go along with the name, so a folder put under the same name
    // since the check is not taken for ours.
    auto gone = parent->removeTreeOf(baseName(j.Tmp), dev_t(j.TmpID.Dev), ino_t(j.TmpID.Ino));
    if (!gone) return std::unexpected(gone.error());
    if (!*gone) return refuse("Ordner wurde während der Prüfung ersetzt");
    return {};
}

// Stricter than removeUnpacked: withContent expects exactly the unpacked package inside, otherwise
// the folder must be empty. Anything unexpected refuses before the first deletion.
Status removeOwnTmp(Ops& ops, const SwapJournal& j, bool withContent) {
    auto refuse = [&](const std::string& reason) { return std::unexpected(tmpRefusal(j, reason)); };
    auto there = recordedTmp(ops, j);
    if (!there || !*there) return there ? Status{} : std::unexpected(there.error());

    auto h = DirHandle::open(j.Tmp);
    if (!h) return refuse(h.error().msg);
    auto self = h->self();
    if (!self) return refuse(self.error().msg);
    // Compares the opened folder itself, since the path may have changed hands between the look
    // and the open.
    if (fileID(*self) != j.TmpID) return refuse("Ordner wurde während der Prüfung ersetzt");

    auto names = h->names();
    if (!names) return refuse(names.error().msg);
    if (!withContent) {
        if (!names->empty()) return refuse("erwartet leer, gefunden " + quotedList(*names));
    } else {
        if (names->size() != 1 || (*names)[0] != "VarnokQX3") {
            return refuse("erwartet genau den Eintrag VarnokQX3, gefunden " + quotedList(*names));
        }
        auto inner = h->entry("VarnokQX3");
        // The inner folder must be the very one recorded as NewID. After an exchange the previous
        // package lies under this name, and it must not be deleted here.
        if (!inner || !*inner || !S_ISDIR((*inner)->st_mode) || fileID(**inner) != j.NewID) {
            return refuse("Inhalt VarnokQX3 ist nicht der entpackte Ordner");
        }
        auto gone = h->removeTreeOf("VarnokQX3", dev_t((*inner)->st_dev), ino_t((*inner)->st_ino));
        if (!gone) return std::unexpected(gone.error());
        if (!*gone) return refuse("Inhalt VarnokQX3 ist nicht der entpackte Ordner");
    }

    // rmdir goes by path, not by the open handle, so the path's identity is looked at once more.
    auto again = dirID(j.Tmp);
    if (!again || !*again || **again != j.TmpID) return refuse("Ordner wurde während des Entfernens ersetzt");
    // rmdir fails on a folder that is not empty, so an entry added meanwhile is kept; a folder
    // already gone counts as removed.
    if (::rmdir(j.Tmp.c_str()) != 0 && errno != ENOENT) return refuse(sysErr("remove", j.Tmp, errno).error().msg);
    return {};
}

}  // namespace varnok
