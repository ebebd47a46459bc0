/*
 * Serialises the record by appending its fields one after another to a JsonRecord, so the order of
 * the calls is the order of the output. The text helper drops empty strings itself, while flag and
 * num write whatever they get and need a guard where a field may be omitted. Platform and current
 * bypass text and so appear even when empty.
 */
#include "xplat/evaluate.h"
#include "common/json_writer.h"
#include "common/protocol.h"

namespace varnok {

std::string xplatInfoJson(const XplatInfo& i) {
    namespace field = protocol::field;
    JsonRecord r;
    // Explicit scalars: a bare bool or int64_t would bind to the int overload of field().
    auto flag = [&r](std::string_view key, bool v) { r.field(key, JsonScalar(v)); };
    auto num = [&r](std::string_view key, int64_t v) { r.field(key, JsonScalar(v)); };
    auto text = [&r](std::string_view key, const std::string& v) {
        if (!v.empty()) r.field(key, std::string_view(v));
    };
    r.field(field::type, std::string_view(i.Type));
    flag(field::available, i.Available);
    r.field(field::platform, std::string_view(i.Platform)).field(field::current, std::string_view(i.Current));
    if (i.Serial != 0) num(field::serial, i.Serial);
    text(field::minXplat, i.MinXplat);
    text(field::offered, i.Offered);
    flag(field::update, i.Update);
    // Written even when false, so a reader can rely on the key being there.
    flag(field::required, i.Required);
    if (i.Skipped) flag(field::skipped, true);
    text(field::system, i.System);
    text(field::minSystem, i.MinSystem);
    flag(field::systemOk, i.SystemOK);
    text(field::url, i.URL);
    if (i.Size != 0) num(field::size, i.Size);
    text(field::sha256, i.SHA256);
    text(field::note, i.Note);
    return r.str();
}

}  // namespace varnok
