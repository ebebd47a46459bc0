// The layout of an app bundle, shared by the launcher's core and its platform backends:
// <name>.app/Contents/{Info.plist, MacOS/<name>, Resources/{bin, tools, ...}}.
#pragma once

#include <optional>
#include <string>

namespace varnok::launcher {

// Links resolved when the path exists; as given otherwise.
std::string resolvedPath(const std::string& path);

// The app bundle that holds the executable (<bundle>/Contents/MacOS/<name>), links resolved.
std::string bundleOf(const std::string& executable);

// The bundle of an executable path of exactly that shape, taken as it is (no links resolved);
// none for any other path.
std::optional<std::string> bundleHolding(const std::string& executable);

// The Linux package folder an executable lies in, links resolved: a folder holding VarnokQX3.sh,
// varnok-update, varnok-runtime.txt and wine beside the executable. None for anything else.
std::optional<std::string> linuxPackageOf(const std::string& executable);

// <bundle>/Contents/Resources.
std::string resourcesOf(const std::string& bundle);

// <bundle>/Contents/Resources/tools: the stand-ins for the system tools the self-update runs.
std::string toolsOf(const std::string& bundle);

// <bundle>/Contents/MacOS/<the bundle's name without ".app">.
std::string bundleExecutable(const std::string& bundle);

}  // namespace varnok::launcher
