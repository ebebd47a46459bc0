/*
 * Reads, checks and writes the directory of packages for the known platforms, and compares version
 * texts. decodeXplat builds the structure from parsed JSON, and ValidateXplat then judges its
 * values, while encodeXplat writes it back as text. The version helpers come in two kinds: a
 * strict one for fields of the directory, with at most four digits a part and no leading zeros,
 * and a looser one inside cmpVersion. Package paths are not free text: they are rebuilt from
 * platform and version and must match.
 */
#include "trust/xplat.h"

#include <limits>
#include <vector>

#include "common/json_writer.h"
#include "common/strings.h"
#include "trust/jsondoc.h"
#include "trust/release.h"

namespace varnok {

namespace {

// "0", or 1 to 4 digits without a leading zero.
bool isNumber(std::string_view s) {
    if (s == "0") return true;
    // A lone "0" has been accepted above, so a leading zero here means a form such as "07", which
    // is refused. The largest number is 9999.
    if (s.empty() || s.size() > 4 || s[0] == '0') return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool dottedNumbers(std::string_view v, size_t minParts, size_t maxParts) {
    size_t parts = 0;
    while (true) {
        const size_t dot = v.find('.');
        // Without a dot, find returns npos and substr gives the whole rest, so the last part is
        // checked too. Empty parts, as in "1..2" or "1.2.", fail in isNumber.
        if (!isNumber(v.substr(0, dot))) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return parts >= minParts && parts <= maxParts;
}

// A version part for cmpVersion: an unsigned decimal integer within 64 bits.
bool versionPart(std::string_view s, int64_t* v) {
    if (s.empty()) return false;
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const int d = c - '0';
        // Tests for overflow before multiplying. A part that is too large is refused, not capped.
        if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
        n = n * 10 + d;
    }
    *v = n;
    return true;
}

// Gives at least one part: an empty text yields one empty part, which versionPart then refuses.
std::vector<std::string_view> splitDots(std::string_view s) {
    std::vector<std::string_view> parts;
    while (true) {
        const size_t dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts;
}

}  // namespace

// The name must match exactly. The result points into the knownPlatforms table, so callers do not
// own it, and it is null for an unknown name.
const PlatformInfo* findPlatform(std::string_view name) {
    for (const auto& p : knownPlatforms) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

// Puts the version in as it stands, so callers must check its form first; ValidateXplat does so in
// the same condition, before the comparison.
std::string packagePath(const PlatformInfo& platform, std::string_view version) {
    return "xplat/VarnokQX3-" + std::string(platform.name) + "-" + std::string(version) +
           std::string(platform.extension);
}

bool isTripleVersion(std::string_view v) { return dottedNumbers(v, 3, 3); }
// Two or three parts: "10.15" and "10.15.7" both pass, "10" does not.
bool isSystemVersion(std::string_view v) { return dottedNumbers(v, 2, 3); }

Status ValidateXplat(const XplatRelease* r) {
    // The null test comes first because the rest reads through r. Platforms is a map, so its names
    // are unique, and more entries than known platforms would mean that at least one is unknown.
    if (r == nullptr || r->Format != 1 || r->Channel != xplatName || r->Serial <= 0 ||
        !parseDate(r->PublishedUTC) || !isTripleVersion(r->MinXplat) || r->Platforms.empty() ||
        r->Platforms.size() > knownPlatforms.size()) {
        return errf(Kind::integrity, "ungültiges Paketverzeichnis");
    }
    for (const auto& [name, pkg] : r->Platforms) {
        const PlatformInfo* p = findPlatform(name);
        if (p == nullptr) return errf(Kind::integrity, "unbekannte Plattform im Paketverzeichnis: " + goQuote(name));
        // With a valid version the expected path is unique, so equality covers the path rules.
        if (!isTripleVersion(pkg.Version) || pkg.Path != packagePath(*p, pkg.Version) || pkg.Size < 1 ||
            pkg.Size > maxPackageSize || !isLowerHex64(pkg.SHA256) || !isSystemVersion(pkg.MinSystem)) {
            return errf(Kind::integrity, "ungültige Paketangabe für " + name);
        }
    }
    return {};
}

// Cuts at the first hyphen: "1.4.0-rc.1" gives "1.4.0", and a text without one comes back whole.
// cmpVersion does not cut suffixes itself and would refuse the part "0-rc".
std::string CoreVersion(std::string_view version) { return std::string(version.substr(0, version.find('-'))); }

// Gives -1, 0 or 1 for a below, equal to or above b, and nothing when a text cannot be compared.
// That empty result is not the same as 0, so callers must test for it before reading the number.
std::optional<int> cmpVersion(std::string_view a, std::string_view b) {
    const auto pa = splitDots(a);
    const auto pb = splitDots(b);
    if (pa.size() > 4 || pb.size() > 4) return std::nullopt;
    for (size_t i = 0; i < 4; ++i) {
        // Missing parts count as 0, so "1.2" equals "1.2.0".
        int64_t x = 0, y = 0;
        if (i < pa.size() && !versionPart(pa[i], &x)) return std::nullopt;
        if (i < pb.size() && !versionPart(pb[i], &y)) return std::nullopt;
        // The first difference ends the comparison, and later parts are not read: "2.0.x" against
        // "1.0.0" gives 1, while "1.0.x" against "1.0.0" gives nothing.
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::string encodePackage(const XplatPackage& p) {
    return JsonRecord()
        .field("version", std::string_view(p.Version))
        .field("path", std::string_view(p.Path))
        .field("size", JsonScalar(p.Size))
        .field("sha256", std::string_view(p.SHA256))
        .field("minSystem", std::string_view(p.MinSystem))
        .str();
}

std::string encodeXplat(const XplatRelease& r) {
    std::string platforms = "{";
    // The map is walked in the order of its keys, so the text does not depend on the order in
    // which platforms were added.
    for (const auto& [name, p] : r.Platforms) {
        if (platforms.size() > 1) platforms += ',';
        // The name goes through the JSON string writer, since it becomes a key and may hold
        // characters that need escaping.
        appendJsonString(platforms, name);
        platforms += ':';
        platforms += encodePackage(p);
    }
    platforms += '}';
    return JsonRecord()
        .field("format", JsonScalar(r.Format))
        .field("channel", std::string_view(r.Channel))
        .field("serial", JsonScalar(r.Serial))
        .field("publishedUtc", std::string_view(r.PublishedUTC))
        .field("minXplat", std::string_view(r.MinXplat))
        .raw("platforms", platforms)
        .str();
}

namespace {

using jsondoc::Failure;
using jsondoc::Value;

Failure decodePackage(const Value& v, XplatPackage* p) {
    *p = XplatPackage{};
    // A null package stays empty; ValidateXplat refuses it later, as an empty version is not a
    // triple.
    if (v.isNull()) return std::nullopt;
    if (v.type != Value::Type::object) return jsondoc::typeError(v, "XplatRelease.platforms", "XplatPackage");
    return jsondoc::eachField(v, {"version", "path", "size", "sha256", "minSystem"}, true,
                              [&](size_t i, const Value& x) -> Failure {
                                  switch (i) {
                                      case 0: return jsondoc::decodeString(x, "XplatPackage.version", &p->Version);
                                      case 1: return jsondoc::decodeString(x, "XplatPackage.path", &p->Path);
                                      case 2: return jsondoc::decodeInt(x, "XplatPackage.size", "int64", &p->Size);
                                      case 3: return jsondoc::decodeString(x, "XplatPackage.sha256", &p->SHA256);
                                      default:
                                          return jsondoc::decodeString(x, "XplatPackage.minSystem", &p->MinSystem);
                                  }
                              });
}

Failure decodePlatforms(const Value& v, std::map<std::string, XplatPackage>* out) {
    out->clear();
    if (v.isNull()) return std::nullopt;
    if (v.type != Value::Type::object) {
        return jsondoc::typeError(v, "XplatRelease.platforms", "map[string]XplatPackage");
    }
    // Map keys are names, not fields: exact, and a later duplicate replaces an earlier one.
    for (size_t i = 0; i < v.keys.size(); ++i) {
        // A fresh package for each key, stored only once it has decoded. On a failure, the entries
        // already in the map are dropped with the local release in decodeXplat.
        XplatPackage p;
        if (Failure f = decodePackage(v.items[i], &p)) return f;
        (*out)[v.keys[i]] = std::move(p);
    }
    return std::nullopt;
}

}  // namespace

// As with decodeRelease, a JSON null is a success that holds no release. ValidateXplat takes a
// pointer and refuses null, so that case can be passed on to it.
Result<std::optional<XplatRelease>> decodeXplat(const Value& doc) {
    if (doc.isNull()) return std::optional<XplatRelease>{};
    if (doc.type != Value::Type::object) return plainErr(jsondoc::typeError(doc, "", "XplatRelease"));
    XplatRelease r;
    Failure f = jsondoc::eachField(
        doc, {"format", "channel", "serial", "publishedUtc", "minXplat", "platforms"}, true,
        [&](size_t i, const Value& x) -> Failure {
            // The cases follow the order of the name list above, and both must be changed
            // together.
            switch (i) {
                case 0: return jsondoc::decodeInt(x, "XplatRelease.format", "int", &r.Format);
                case 1: return jsondoc::decodeString(x, "XplatRelease.channel", &r.Channel);
                case 2: return jsondoc::decodeInt(x, "XplatRelease.serial", "int64", &r.Serial);
                case 3: return jsondoc::decodeString(x, "XplatRelease.publishedUtc", &r.PublishedUTC);
                case 4: return jsondoc::decodeString(x, "XplatRelease.minXplat", &r.MinXplat);
                default: return decodePlatforms(x, &r.Platforms);
            }
        });
    if (f) return plainErr(std::move(*f));
    return std::optional<XplatRelease>(std::move(r));
}

}  // namespace varnok
