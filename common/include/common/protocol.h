// The protocol between varnok-update and its callers: the JSON-lines record types and their field
// names, the progress stages, the error kinds and the exit statuses. The updater writes with these
// names and the launcher reads with them, so the two cannot drift apart.
#pragma once

#include <array>
#include <string_view>

#include "common/error.h"

namespace varnok::protocol {

// The value of a record's "type" field.
namespace record {
// Client commands.
inline constexpr char progress[] = "progress";
inline constexpr char ready[] = "ready";
inline constexpr char done[] = "done";
inline constexpr char status[] = "status";
inline constexpr char error[] = "error";
// Package channel.
inline constexpr char xplat[] = "xplat";
inline constexpr char xplatVerified[] = "xplat-verified";
inline constexpr char xplatFile[] = "xplat-file";
inline constexpr char xplatSwapped[] = "xplat-swapped";
inline constexpr char xplatRolledBack[] = "xplat-rolledback";
inline constexpr char xplatRemoved[] = "xplat-removed";
inline constexpr char xplatKept[] = "xplat-kept";
inline constexpr char xplatConfirmed[] = "xplat-confirmed";
}  // namespace record

// Field names of the records.
namespace field {
inline constexpr char type[] = "type";
// progress
inline constexpr char stage[] = "stage";
inline constexpr char msg[] = "msg";  // also error
inline constexpr char done[] = "done";
inline constexpr char total[] = "total";
inline constexpr char pct[] = "pct";
inline constexpr char label[] = "label";
// error
inline constexpr char kind[] = "kind";
inline constexpr char user[] = "user";
// status, ready, done
inline constexpr char installed[] = "installed";
inline constexpr char serial[] = "serial";  // also xplat, xplat-verified
inline constexpr char files[] = "files";
inline constexpr char root[] = "root";
inline constexpr char readOnly[] = "readOnly";
// done and ready after an update that patched files: bytes fetched, bytes taken from local files
inline constexpr char fetched[] = "fetched";
inline constexpr char reused[] = "reused";
// xplat, in the order it is written
inline constexpr char available[] = "available";
inline constexpr char platform[] = "platform";
inline constexpr char current[] = "current";
inline constexpr char minXplat[] = "minXplat";  // also xplat-verified
inline constexpr char offered[] = "offered";
inline constexpr char update[] = "update";
inline constexpr char required[] = "required";
inline constexpr char skipped[] = "skipped";
inline constexpr char system[] = "system";
inline constexpr char minSystem[] = "minSystem";
inline constexpr char systemOk[] = "systemOk";
inline constexpr char url[] = "url";
inline constexpr char size[] = "size";
inline constexpr char sha256[] = "sha256";  // also xplat-file
inline constexpr char note[] = "note";
// xplat-verified
inline constexpr char platforms[] = "platforms";
// xplat-file, xplat-swapped, xplat-rolledback, xplat-removed, xplat-kept, xplat-confirmed
inline constexpr char path[] = "path";
inline constexpr char version[] = "version";
inline constexpr char from[] = "from";
inline constexpr char to[] = "to";
inline constexpr char package[] = "package";
inline constexpr char kept[] = "kept";
inline constexpr char aside[] = "aside";
inline constexpr char reason[] = "reason";
}  // namespace field

// Values of a progress record's "stage" field.
namespace stage {
inline constexpr char manifest[] = "manifest";
inline constexpr char check[] = "check";
inline constexpr char download[] = "download";
inline constexpr char install[] = "install";
inline constexpr char verify[] = "verify";
inline constexpr char current[] = "current";
inline constexpr char done[] = "done";
inline constexpr char xplatDownload[] = "xplat-download";  // package channel
}  // namespace stage

// An error kind: its number (Kind), the name in the "kind" field, the catalogue key of its
// "user" text.
struct KindInfo {
    Kind kind;
    std::string_view name;
    std::string_view textKey;
};

inline constexpr std::array<KindInfo, 9> kinds{{
    {Kind::other, "other", "err_other"},
    {Kind::network, "network", "err_network"},
    {Kind::integrity, "integrity", "err_integrity"},
    {Kind::outdated, "outdated", "err_outdated"},
    {Kind::game_running, "game_running", "err_game_running"},
    {Kind::modules, "modules", "err_modules"},
    {Kind::disk, "disk", "err_disk"},
    {Kind::busy, "busy", "err_busy"},
    {Kind::close_clients, "close_clients", "err_close_clients"},
}};

// The entry of a kind; `none` and anything out of range report as `other`.
constexpr const KindInfo& kindInfo(Kind k) {
    for (const KindInfo& i : kinds) {
        if (i.kind == k) return i;
    }
    return kinds[0];
}
constexpr std::string_view kindName(Kind k) { return kindInfo(k).name; }
constexpr std::string_view kindTextKey(Kind k) { return kindInfo(k).textKey; }

// Exit statuses.
inline constexpr int exitOk = 0;
inline constexpr int exitOptionError = 2;  // the option parser refused the command line
inline constexpr int exitUsage = 64;       // the usage text was printed
// A failure: the kind's number plus one (2 to 10).
constexpr int exitStatus(Kind k) { return static_cast<int>(kindInfo(k).kind) + 1; }

}  // namespace varnok::protocol
