/*
 * Reads, checks and writes the list of files that makes up a release. decodeRelease turns a parsed
 * JSON value into a Release and leaves ranges, paths and duplicates to Validate, which asks Policy
 * about each path. encodeRelease goes the other way, from the structure to JSON text. Outdated
 * compares the release's minimum version with this updater's own rules, number by number. Decoding
 * accepts null in several places, so the contents of a decoded release should not be relied on
 * before Validate has passed it.
 */
#include "trust/release.h"

#include <limits>
#include <unordered_set>

#include "common/json_writer.h"
#include "common/strings.h"
#include "common/version.h"
#include "trust/chunk_index.h"
#include "trust/jsondoc.h"
#include "trust/policy.h"

namespace varnok {

namespace {

// Unicode white space, not only ASCII: "\u00a0 1.2 \u3000" trims to "1.2".
bool spaceAt(std::string_view s, size_t i, size_t* len) {
    char32_t cp;
    const size_t n = decodeUtf8(s, i, &cp);
    // Bytes that do not decode are not white space, and len stays unset for them, so callers may
    // read it only after a true result.
    if (n == 0) return false;
    const bool space = cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                       cp == 0x205F || cp == 0x3000;
    *len = n;
    return space;
}

// Returns a view into the same text, so the result lives no longer than the argument.
std::string_view trimSpace(std::string_view s) {
    size_t n;
    while (!s.empty() && spaceAt(s, 0, &n)) s.remove_prefix(n);
    // Trailing: find the last character that is not white space.
    size_t keep = 0;
    // The scan runs forward because UTF-8 characters differ in length. keep is the end of the last
    // character that is not white space: for "1.2" followed by two spaces it stops at 3, and the
    // spaces are cut off.
    for (size_t i = 0; i < s.size();) {
        if (spaceAt(s, i, &n)) {
            i += n;
        } else {
            char32_t cp;
            const size_t len = decodeUtf8(s, i, &cp);
            // An undecodable byte counts as one ordinary character; without the step of 1 the loop
            // would stand still on it.
            i += len == 0 ? 1 : len;
            keep = i;
        }
    }
    return s.substr(0, keep);
}

// An unsigned decimal number within 64 bits; leading zeros allowed. With saturate, a number too
// large for 64 bits reads as the largest one instead of being refused.
bool decimal(std::string_view s, int64_t* v, bool saturate) {
    if (s.empty()) return false;
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const int d = c - '0';
        // Tests before multiplying, because signed overflow is undefined. The largest value is
        // 9223372036854775807: with n at 922337203685477580 a digit 7 still fits, while for a
        // digit 8 the bound drops to 922337203685477579 and the number is too large.
        if (n > (std::numeric_limits<int64_t>::max() - d) / 10) {
            if (!saturate) return false;
            n = std::numeric_limits<int64_t>::max();
            // The loop goes on so that a later character that is no digit still refuses the text.
            // Further digits trip the same test again, and n stays at the largest value.
            continue;
        }
        n = n * 10 + d;
    }
    *v = n;
    return true;
}

std::optional<std::array<int64_t, 4>> splitVersion(std::string_view text, bool saturate) {
    text = trimSpace(text);
    std::array<int64_t, 4> out{-1, -1, -1, -1};
    size_t count = 0;
    while (true) {
        const size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // The count is tested first, so a fifth part is refused before it could be written past
        // the end of out. An empty part, as in "1..2", fails in decimal.
        if (count == 4 || !decimal(part, &out[count], saturate)) return std::nullopt;
        ++count;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (count < 2) return std::nullopt;
    return out;
}

// This updater's rules as four numbers (absent parts count as 0 here).
std::array<int64_t, 4> updateRules() {
    // Computed once, on first use. If compatVersion did not parse, all four numbers would be 0.
    static const std::array<int64_t, 4> rules = [] {
        auto v = parseVersion(compatVersion);
        std::array<int64_t, 4> r{};
        for (size_t i = 0; i < 4; ++i) r[i] = v && (*v)[i] >= 0 ? (*v)[i] : 0;
        return r;
    }();
    return rules;
}

}  // namespace

// Checks the header first, then each entry, then the total size, and last the required files. The
// first problem found is the one reported, and a null pointer is refused like a bad header.
Status Validate(const Release* r) {
    if (r == nullptr || (r->Format != 1 && r->Format != 2) || r->Serial <= 0 || r->Files.size() < minFiles ||
        r->Files.size() > maxFiles || !parseDate(r->PublishedUTC)) {
        return errf(Kind::integrity, "ungültiges Releaseverzeichnis");
    }
    std::unordered_set<std::string> seen;
    seen.reserve(r->Files.size());
    int64_t total = 0;
    for (const ReleaseFile& f : r->Files) {
        const auto cls = Policy(f.Path);
        // Duplicates are found without regard to ASCII case: "pack/A.pck" and "pack/a.pck" would
        // be the same file on a file system that ignores case.
        std::string lower = asciiLower(f.Path);
        const bool chunksOk =
            !f.Chunks || (f.Chunks->Size >= 1 && f.Chunks->Size <= maxChunkIndexBytes && isLowerHex64(f.Chunks->SHA256));
        // The policy written in the entry must be the one that Policy derives from the path, so a
        // release cannot relabel a seed file as replace. cls is tested first because it holds no
        // class when the path was refused.
        if (!cls || className(*cls) != f.Policy || seen.contains(lower) || f.Size < 0 || f.Size > maxFileSize ||
            !isLowerHex64(f.SHA256) || !chunksOk) {
            return errf(Kind::integrity, "ungültige oder doppelte Dateiangabe: " + goQuote(f.Path));
        }
        seen.insert(std::move(lower));
        total += f.Size;
    }
    if (total > maxReleaseSize) return errf(Kind::integrity, "Release ist zu groß");
    // Holds views into the strings of r->Files, which must not change while the set is in use.
    // Required names are matched in their exact case here, so the lower-case set above would not
    // do.
    std::unordered_set<std::string_view> paths;
    paths.reserve(r->Files.size());
    for (const ReleaseFile& f : r->Files) paths.insert(f.Path);
    for (std::string_view req : requiredFiles) {
        if (!paths.contains(req)) {
            return errf(Kind::integrity, "Release ist unvollständig: " + std::string(req) + " fehlt");
        }
    }
    return {};
}

// Chunks is left out of the comparison: two entries that differ only in their chunk index count as
// the same file.
bool SameFile(const ReleaseFile& a, const ReleaseFile& b) {
    return a.Path == b.Path && a.Size == b.Size && a.SHA256 == b.SHA256 && a.Policy == b.Policy;
}

// The strict form: a part beyond 64 bits makes the whole text invalid instead of being capped.
std::optional<std::array<int64_t, 4>> parseVersion(std::string_view text) {
    return splitVersion(text, false);
}

// Returns the demanded version when it is above this updater's rules, and nothing when the rules
// meet it.
std::optional<std::string> Outdated(const Release& release) {
    if (release.MinPatcher.empty()) return std::nullopt;
    // A part too large to represent is a requirement beyond any rules this updater has, not an
    // unparsable text: it counts as the largest number.
    const auto want = splitVersion(release.MinPatcher, true);
    if (!want) return std::nullopt;
    const auto have = updateRules();
    // The first differing part decides, compared as a number: 1.10 is above 1.9. Parts absent from
    // the demand are -1 while those of the rules are 0, so rules of 1.2 meet a demand of "1.2": at
    // the third part 0 is above -1.
    for (size_t i = 0; i < 4; ++i) {
        if (have[i] != (*want)[i]) {
            if (have[i] < (*want)[i]) return release.MinPatcher;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Optional parts (chunks, minPatcher, launcher) are left out when unset, not written as null or as
// an empty text.
std::string encodeRelease(const Release& r) {
    std::string files = "[";
    for (const ReleaseFile& f : r.Files) {
        // The text starts as "[", so a size above 1 means that an entry has already been written
        // and a comma is due.
        if (files.size() > 1) files += ',';
        JsonRecord file;
        file.field("path", std::string_view(f.Path))
            .field("size", JsonScalar(f.Size))
            .field("sha256", std::string_view(f.SHA256))
            .field("policy", std::string_view(f.Policy));
        if (f.Chunks) {
            file.raw("chunks", JsonRecord()
                                   .field("size", JsonScalar(f.Chunks->Size))
                                   .field("sha256", std::string_view(f.Chunks->SHA256))
                                   .str());
        }
        files += file.str();
    }
    files += ']';
    JsonRecord rec;
    rec.field("format", JsonScalar(r.Format))
        .field("serial", JsonScalar(r.Serial))
        .field("publishedUtc", std::string_view(r.PublishedUTC))
        .raw("files", files);
    if (!r.MinPatcher.empty()) rec.field("minPatcher", std::string_view(r.MinPatcher));
    if (r.Launcher) {
        const LauncherInfo& l = *r.Launcher;
        rec.raw("launcher", JsonRecord()
                                .field("version", std::string_view(l.Version))
                                .field("path", std::string_view(l.Path))
                                .field("size", JsonScalar(l.Size))
                                .field("sha256", std::string_view(l.SHA256))
                                .field("configSha256", std::string_view(l.ConfigSHA256))
                                .str());
    }
    return rec.str();
}

namespace {

using jsondoc::Failure;
using jsondoc::Value;

Failure decodeChunkRef(const Value& v, std::optional<ChunkRef>* out) {
    // Cleared first, so null and a failure both leave the reference absent. It is filled in only
    // after all fields have decoded.
    out->reset();
    if (v.isNull()) return std::nullopt;
    if (v.type != Value::Type::object) return jsondoc::typeError(v, "Release.files.chunks", "ChunkRef");
    ChunkRef c;
    Failure f = jsondoc::eachField(v, {"size", "sha256"}, false, [&](size_t i, const Value& x) -> Failure {
        // The index i is the position in the list of names above, so that list and these branches
        // must be changed together.
        if (i == 0) return jsondoc::decodeInt(x, "Release.files.chunks.size", "int64", &c.Size);
        return jsondoc::decodeString(x, "Release.files.chunks.sha256", &c.SHA256);
    });
    if (f) return f;
    *out = std::move(c);
    return std::nullopt;
}

Failure decodeFile(const Value& v, ReleaseFile* f) {
    *f = ReleaseFile{};
    // A null entry stays in the list as an empty file; Validate refuses it later because Policy
    // accepts no empty path.
    if (v.isNull()) return std::nullopt;
    if (v.type != Value::Type::object) return jsondoc::typeError(v, "Release.files", "ReleaseFile");
    return jsondoc::eachField(v, {"path", "size", "sha256", "policy", "chunks"}, false,
                              [&](size_t i, const Value& x) -> Failure {
                                  switch (i) {
                                      case 0: return jsondoc::decodeString(x, "Release.files.path", &f->Path);
                                      case 1: return jsondoc::decodeInt(x, "Release.files.size", "int64", &f->Size);
                                      case 2: return jsondoc::decodeString(x, "Release.files.sha256", &f->SHA256);
                                      case 3: return jsondoc::decodeString(x, "Release.files.policy", &f->Policy);
                                      default: return decodeChunkRef(x, &f->Chunks);
                                  }
                              });
}

Failure decodeFiles(const Value& v, std::vector<ReleaseFile>* files) {
    files->clear();
    if (v.isNull()) return std::nullopt;
    if (v.type != Value::Type::array) return jsondoc::typeError(v, "Release.files", "[]ReleaseFile");
    // Sized before the loop, so each entry is decoded in place and its address stays valid
    // throughout.
    files->resize(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
        if (Failure f = decodeFile(v.items[i], &(*files)[i])) return f;
    }
    return std::nullopt;
}

// Works like decodeChunkRef: null means no launcher, and a partly decoded one does not reach out.
Failure decodeLauncher(const Value& v, std::optional<LauncherInfo>* out) {
    out->reset();
    if (v.isNull()) return std::nullopt;
    if (v.type != Value::Type::object) return jsondoc::typeError(v, "Release.launcher", "LauncherInfo");
    LauncherInfo l;
    Failure f = jsondoc::eachField(v, {"version", "path", "size", "sha256", "configSha256"}, false,
                                   [&](size_t i, const Value& x) -> Failure {
                                       switch (i) {
                                           case 0: return jsondoc::decodeString(x, "Release.launcher.version", &l.Version);
                                           case 1: return jsondoc::decodeString(x, "Release.launcher.path", &l.Path);
                                           case 2: return jsondoc::decodeInt(x, "Release.launcher.size", "int64", &l.Size);
                                           case 3: return jsondoc::decodeString(x, "Release.launcher.sha256", &l.SHA256);
                                           default:
                                               return jsondoc::decodeString(x, "Release.launcher.configSha256",
                                                                            &l.ConfigSHA256);
                                       }
                                   });
    if (f) return f;
    *out = std::move(l);
    return std::nullopt;
}

}  // namespace

// There are three outcomes: an error for a wrong type, success with an empty optional for a JSON
// null, and success with a release. Callers must therefore test both the result and the optional
// inside it.
Result<std::optional<Release>> decodeRelease(const Value& doc) {
    if (doc.isNull()) return std::optional<Release>{};
    if (doc.type != Value::Type::object) return plainErr(jsondoc::typeError(doc, "", "Release"));
    Release r;
    Failure f = jsondoc::eachField(
        doc, {"format", "serial", "publishedUtc", "files", "minPatcher", "launcher"}, false,
        [&](size_t i, const Value& x) -> Failure {
            // The cases follow the order of the name list above; a name inserted in the middle
            // shifts the later ones.
            switch (i) {
                case 0: return jsondoc::decodeInt(x, "Release.format", "int", &r.Format);
                case 1: return jsondoc::decodeInt(x, "Release.serial", "int64", &r.Serial);
                case 2: return jsondoc::decodeString(x, "Release.publishedUtc", &r.PublishedUTC);
                case 3: return decodeFiles(x, &r.Files);
                case 4: return jsondoc::decodeString(x, "Release.minPatcher", &r.MinPatcher);
                default: return decodeLauncher(x, &r.Launcher);
            }
        });
    if (f) return plainErr(std::move(*f));
    return std::optional<Release>(std::move(r));
}

}  // namespace varnok
