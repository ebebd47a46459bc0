/*
 * Fills an XplatInfo in stages and returns early when a stage has nothing to go on, leaving the
 * later fields at their defaults. Without a release only the local facts are set; without a
 * package for the platform, the serial, the minimum and a note are added. Otherwise the offer is
 * compared with the installed and the skipped version.
 */
#include "xplat/evaluate.h"

#include "trust/xplat.h"

namespace varnok {

namespace {

// a < b, only when the two can be compared at all.
bool below(std::string_view a, std::string_view b) {
    const auto c = cmpVersion(a, b);
    return c && *c < 0;
}

}  // namespace

XplatInfo Evaluate(const XplatRelease* release, std::string_view platform, std::string_view currentVersion,
                   std::string_view systemVersion, std::string_view skippedVersion, std::string_view feedBase) {
    XplatInfo i;
    i.Available = release != nullptr;
    i.Platform = platform;
    i.System = systemVersion;
    i.Current = CoreVersion(currentVersion);
    if (!release) return i;

    i.Serial = release->Serial;
    i.MinXplat = release->MinXplat;
    // Set before the platform lookup, so Required can be true even when no package is offered.
    i.Required = below(i.Current, i.MinXplat);

    const auto entry = release->Platforms.find(std::string(platform));
    if (entry == release->Platforms.end()) {
        i.Note = kNoPackageNote;
        return i;
    }
    const XplatPackage& pkg = entry->second;
    i.Offered = pkg.Version;
    i.MinSystem = pkg.MinSystem;
    i.URL = std::string(feedBase) + pkg.Path;
    i.Size = pkg.Size;
    i.SHA256 = pkg.SHA256;

    i.Update = below(i.Current, i.Offered);
    // An unknown system version leaves SystemOK true, and a system that is too old does not clear
    // Update.
    if (!i.System.empty() && below(i.System, i.MinSystem)) i.SystemOK = false;
    // A required update is never skipped.
    if (i.Update && !i.Required && !skippedVersion.empty() && skippedVersion == i.Offered) {
        i.Update = false;
        i.Skipped = true;
    }
    return i;
}

}  // namespace varnok
