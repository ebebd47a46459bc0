/*
 * Writes an XplatInfo as one JSON object whose key order is the order of the calls below. Seven
 * fields are always present; the others are left out when empty, zero or false, so a reader must
 * take a missing key as that value.
 */
#include "common/json_writer.h"
#include "channel/evaluate.h"

namespace varnok {

std::string xplatInfoJson(const XplatInfo& i) {
    JsonRecord r;
    // Explicit scalars: a bare bool or int64_t would bind to the int overload of field().
    auto flag = [&r](std::string_view key, bool v) { r.field(key, JsonScalar(v)); };
    auto num = [&r](std::string_view key, int64_t v) { r.field(key, JsonScalar(v)); };
    auto text = [&r](std::string_view key, const std::string& v) {
        if (!v.empty()) r.field(key, std::string_view(v));
    };
    r.field("type", std::string_view(i.Type));
    flag("available", i.Available);
    r.field("platform", std::string_view(i.Platform)).field("current", std::string_view(i.Current));
    if (i.Serial != 0) num("serial", i.Serial);
    text("minXplat", i.MinXplat);
    text("offered", i.Offered);
    flag("update", i.Update);
    flag("required", i.Required);
    // Unlike `update` and `required`, this flag appears only when true.
    if (i.Skipped) flag("skipped", true);
    text("system", i.System);
    text("minSystem", i.MinSystem);
    flag("systemOk", i.SystemOK);
    text("url", i.URL);
    if (i.Size != 0) num("size", i.Size);
    text("sha256", i.SHA256);
    text("note", i.Note);
    return r.str();
}

}  // namespace varnok
