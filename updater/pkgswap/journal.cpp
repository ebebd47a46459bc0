#include "pkgswap/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/strings.h"
#include "fs/saferoot.h"
#include "fs/atomic_write.h"
#include "dir_handle.h"
#include "pkgswap/names.h"
#include "swap_steps.h"

namespace varnok {

using namespace pkgswap;

namespace {

constexpr int64_t kSmallLimit = 65536;

using ojson = nlohmann::ordered_json;

bool keyIs(std::string_view key, std::string_view field) {
    if (key.size() != field.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(key[i]) != lower(field[i])) return false;
    }
    return true;
}

// Decoding in the manner of the journals' writer: keys matched without regard to case in
// document order (a later one wins), unknown keys ignored, null leaves the zero value, a value
// of the wrong type is an error.
Status takeString(const ojson& v, std::string_view key, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return plainErr("Feld " + std::string(key) + ": Text erwartet");
    out = v.get<std::string>();
    return {};
}

Status takeInt(const ojson& v, std::string_view key, int64_t& out) {
    if (v.is_null()) return {};
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<int64_t>();
        return {};
    }
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
        out = int64_t(v.get<uint64_t>());
        return {};
    }
    return plainErr("Feld " + std::string(key) + ": ganze Zahl erwartet");
}

Status takeUint(const ojson& v, std::string_view key, uint64_t& out) {
    if (v.is_null()) return {};
    if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
        return {};
    }
    if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        out = uint64_t(v.get<int64_t>());
        return {};
    }
    return plainErr("Feld " + std::string(key) + ": vorzeichenlose ganze Zahl erwartet");
}

Status takeID(const ojson& v, std::string_view key, FileID& out) {
    if (v.is_null()) return {};
    if (!v.is_object()) return plainErr("Feld " + std::string(key) + ": Objekt erwartet");
    for (auto it = v.begin(); it != v.end(); ++it) {
        Status s;
        if (keyIs(it.key(), "Dev")) {
            s = takeUint(it.value(), "Dev", out.Dev);
        } else if (keyIs(it.key(), "Ino")) {
            s = takeUint(it.value(), "Ino", out.Ino);
        }
        if (!s) return s;
    }
    return {};
}

Result<ojson> parseObject(std::string_view bytes) {
    ojson doc;
    try {
        doc = ojson::parse(bytes.begin(), bytes.end());
    } catch (const std::exception& e) {
        return plainErr(e.what());
    }
    if (doc.is_null()) return ojson::object();
    if (!doc.is_object()) return plainErr("JSON-Objekt erwartet");
    return doc;
}

Result<SwapJournal> decodeJournal(std::string_view bytes) {
    auto doc = parseObject(bytes);
    if (!doc) return std::unexpected(doc.error());
    SwapJournal j;
    struct TextField {
        std::string_view key;
        std::string SwapJournal::*field;
    };
    static const TextField texts[] = {
        {"Op", &SwapJournal::Op},       {"Package", &SwapJournal::Package}, {"Old", &SwapJournal::Old},
        {"New", &SwapJournal::New},     {"Tmp", &SwapJournal::Tmp},         {"Aside", &SwapJournal::Aside},
        {"From", &SwapJournal::From},   {"To", &SwapJournal::To},           {"UTC", &SwapJournal::UTC},
    };
    struct IDField {
        std::string_view key;
        FileID SwapJournal::*field;
    };
    static const IDField ids[] = {
        {"PkgID", &SwapJournal::PkgID},
        {"NewID", &SwapJournal::NewID},
        {"TmpID", &SwapJournal::TmpID},
        {"OldID", &SwapJournal::OldID},
    };
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        const std::string& k = it.key();
        Status s;
        if (keyIs(k, "V")) s = takeInt(it.value(), "V", j.V);
        for (const auto& t : texts) {
            if (keyIs(k, t.key)) s = takeString(it.value(), t.key, j.*t.field);
        }
        for (const auto& f : ids) {
            if (keyIs(k, f.key)) s = takeID(it.value(), f.key, j.*f.field);
        }
        if (!s) return std::unexpected(s.error());
    }
    return j;
}

Result<SwapRecord> decodeRecord(std::string_view bytes) {
    auto doc = parseObject(bytes);
    if (!doc) return std::unexpected(doc.error());
    SwapRecord r;
    struct TextField {
        std::string_view key;
        std::string SwapRecord::*field;
    };
    static const TextField texts[] = {
        {"From", &SwapRecord::From}, {"To", &SwapRecord::To},   {"Package", &SwapRecord::Package},
        {"Old", &SwapRecord::Old},   {"UTC", &SwapRecord::UTC},
    };
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        for (const auto& t : texts) {
            if (!keyIs(it.key(), t.key)) continue;
            if (auto s = takeString(it.value(), t.key, r.*t.field); !s) return std::unexpected(s.error());
        }
    }
    return r;
}

std::string idJson(const FileID& id) {
    return "{\"Dev\":" + std::to_string(id.Dev) + ",\"Ino\":" + std::to_string(id.Ino) + "}";
}

bool zero(const FileID& id) { return id.Dev == 0 && id.Ino == 0; }

// A list of names as Go's %q prints a string slice: ["a" "b"].
std::string quotedList(const std::vector<std::string>& names) {
    std::string s = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) s += ' ';
        s += goQuote(names[i]);
    }
    return s + "]";
}

}  // namespace

Status valid(const SwapJournal& j) {
    const std::string pkg = j.Package;
    if (j.V != 2 || pkg.empty() || pkg[0] != '/' || cleanPath(pkg) != pkg || dirName(pkg) == pkg) {
        return plainErr("Paketpfad");
    }
    if (!isVersion(j.To)) return plainErr("Versionen");
    if (j.Op != "apply" && j.Op != "rollback") return plainErr("Vorgang");
    const std::string parent = dirName(pkg);
    const std::string name = baseName(pkg);
    if (j.Op == "apply") {
        if (!hasOldEnding(j.Old) || dirName(j.Old) != parent ||
            baseName(j.Old) != name + ".old-" + j.From + std::string(stampPart(j.Old))) {
            return plainErr("Sicherungspfad");
        }
        if (dirName(j.Tmp) != parent || !isUnpackName(baseName(j.Tmp)) || j.New != joinPath(j.Tmp, "VarnokQX3")) {
            return plainErr("Entpackordner");
        }
        if (!isVersion(j.From) || !j.Aside.empty()) return plainErr("Versionen");
        if (zero(j.PkgID) || zero(j.NewID) || zero(j.TmpID) || !zero(j.OldID) || j.PkgID == j.NewID ||
            j.PkgID == j.TmpID || j.NewID == j.TmpID) {
            return plainErr("Ordnerkennungen");
        }
        return {};
    }
    if (!hasOldEnding(j.Old) || dirName(j.Old) != parent || !baseName(j.Old).starts_with(name + ".old-")) {
        return plainErr("Sicherungspfad");
    }
    if (!hasRolledBackEnding(j.Aside) || dirName(j.Aside) != parent ||
        baseName(j.Aside) != name + ".rolledback-" + j.To + std::string(stampPart(j.Aside))) {
        return plainErr("Ablagepfad");
    }
    if (!j.New.empty() || !j.Tmp.empty() || !j.From.empty()) return plainErr("Felder");
    if (zero(j.PkgID) || zero(j.OldID) || j.PkgID == j.OldID || !zero(j.NewID) || !zero(j.TmpID)) {
        return plainErr("Ordnerkennungen");
    }
    return {};
}

std::string encodeJournal(const SwapJournal& j) {
    JsonRecord r;
    r.field("V", JsonScalar(j.V))
        .field("Op", std::string_view(j.Op))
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

Result<std::optional<SwapJournal>> readJournal(const XplatState& st) {
    auto bytes = st.readSmall(kJournalFile, kSmallLimit);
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
    if (auto v = valid(j); !v) return errf(Kind::other, "Tauschvermerk: " + v.error().msg);
    return st.write(kJournalFile, encodeJournal(j));
}

bool journalPending(const XplatState& st) {
    struct stat s;
    return ::lstat(st.path(kJournalFile).c_str(), &s) == 0;
}

void dropJournal(const XplatState& st) {
    ::unlink(st.path(kJournalFile).c_str());
    syncDir(st.dir());
}

UpdErr keepJournal(const XplatState& st, const UpdErr& e) {
    return UpdErr{e.effectiveKind(), e.msg + "; Vermerk " + st.path(kJournalFile) + " bleibt"};
}

std::optional<SwapRecord> readRecord(const XplatState& st) {
    auto bytes = st.readSmall(kRecordFile, kSmallLimit);
    if (!bytes || !*bytes) return std::nullopt;
    auto r = decodeRecord(**bytes);
    if (!r || r->Package.empty() || r->Old.empty()) return std::nullopt;
    return *r;
}

Status writeRecord(const XplatState& st, const SwapRecord& r) { return st.write(kRecordFile, encodeRecord(r)); }

Status removeOwnTmp(const SwapJournal& j, bool withContent) {
    auto refuse = [&](const std::string& reason) {
        return errf(Kind::other, "Entpackordner " + j.Tmp + " ist nicht der im Tauschvermerk festgehaltene Ordner (" +
                                     reason + "); nichts entfernt");
    };
    auto id = dirID(j.Tmp);
    if (!id) return refuse(id.error().msg);
    if (!*id) return {};
    if (**id != j.TmpID) return refuse("andere Ordnerkennung");
    swapProbe("tmp-checked", j.Tmp);

    auto h = DirHandle::open(j.Tmp);
    if (!h) return refuse(h.error().msg);
    auto self = h->self();
    if (!self) return refuse(self.error().msg);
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
        if (!inner || !*inner || !S_ISDIR((*inner)->st_mode) || fileID(**inner) != j.NewID) {
            return refuse("Inhalt VarnokQX3 ist nicht der entpackte Ordner");
        }
        auto gone = h->removeTreeOf("VarnokQX3", dev_t((*inner)->st_dev), ino_t((*inner)->st_ino));
        if (!gone) return std::unexpected(gone.error());
        if (!*gone) return refuse("Inhalt VarnokQX3 ist nicht der entpackte Ordner");
    }

    auto again = dirID(j.Tmp);
    if (!again || !*again || **again != j.TmpID) return refuse("Ordner wurde während des Entfernens ersetzt");
    if (::rmdir(j.Tmp.c_str()) != 0 && errno != ENOENT) return refuse(sysErr("remove", j.Tmp, errno).error().msg);
    return {};
}

}  // namespace varnok
