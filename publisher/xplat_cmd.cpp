// varnok-publish xplat: copies packages into the feed and signs the package directory. The copies
// are made under temporary names and renamed once the directory is signed; xplat.bundle is
// replaced last. A published package file is never overwritten: the live directory names it
// with its digest until the new one is in place.
#include "common/options.h"
#include "common/strings.h"
#include "fs/random.h"
#include "publish.h"
#include "common/clock.h"
#include "trust/bundle.h"

namespace varnok::publish {

namespace {

// One --package value cut into its four parts, still as plain text. The platform later becomes the
// key of the entry in the package directory.
struct PackageSpec {
    std::string platform;
    std::string file;
    std::string version;
    std::string minSystem;
};

// PLATFORM=FILE:VERSION:MINSYSTEM; the file may itself contain ":" (the last two fields are split
// off from the right).
Result<PackageSpec> parseSpec(const std::string& s) {
    const auto bad = [&] {
        return plainErr("--package " + goQuote(s) + ": expected PLATFORM=FILE:VERSION:MINSYSTEM");
    };
    // The first "=" ends the platform, so any later one belongs to the file name. Position 0 would
    // mean an empty platform and is refused.
    const size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0) return bad();
    // For "linux=C:/a:1.2.3:5.1", eq is 5, c2 is 16 and c1 is 10. That gives the file "C:/a", the
    // version "1.2.3" and the minimum system "5.1".
    const size_t c2 = s.rfind(':');
    if (c2 == std::string::npos || c2 <= eq) return bad();
    // c2 lies behind eq, which is at least 1, so c2 - 1 cannot wrap below zero.
    const size_t c1 = s.rfind(':', c2 - 1);
    // Besides a missing second colon, this refuses an empty file name, where c1 is eq + 1, and a
    // colon that stands before the "=".
    if (c1 == std::string::npos || c1 <= eq + 1) return bad();
    return PackageSpec{s.substr(0, eq), s.substr(eq + 1, c1 - eq - 1), s.substr(c1 + 1, c2 - c1 - 1),
                       s.substr(c2 + 1)};
}

}  // namespace

int cmdXplat(const std::vector<std::string>& argsIn) {
    std::vector<std::string> args = argsIn;
    // OptionSet keeps just the last value of an option given twice, so the packages are collected
    // from a copy of the arguments first. The list holds the other text options registered below.
    auto packages = takeRepeated(args, "package", {"key", "serial", "min-xplat", "out", "published"});
    if (!packages) return usageError(packages.error().msg, "");

    std::string keyPath, serialText, minXplat, out, published, packageHelp;
    OptionSet opts("varnok-publish xplat");
    opts.text("key", &keyPath, "private key PEM file, or - for standard input");
    opts.text("serial", &serialText, "serial of the package directory (greater than the published one)");
    opts.text("min-xplat", &minXplat, "oldest package version that may still run (three numbers)");
    // Registered so that the option appears in the listing; the packages themselves come from
    // takeRepeated, and packageHelp is not read.
    opts.text("package", &packageHelp, "PLATFORM=FILE:VERSION:MINSYSTEM (repeatable)");
    opts.text("out", &out, "feed folder");
    opts.text("published", &published, "publication date (default: now, UTC)");
    std::vector<std::string> rest;
    if (const int rc = opts.parseOrExit(args, &rest); rc >= 0) return rc;
    if (!rest.empty()) return usageError("unexpected argument " + goQuote(rest[0]), opts.listing());
    if (serialText.empty() || minXplat.empty() || out.empty() || packages->empty()) {
        return usageError("xplat needs --key, --serial, --min-xplat, --out and at least one --package", opts.listing());
    }
    auto serial = parseSerial(serialText);
    if (!serial) return usageError(serial.error().msg, "");
    if (published.empty()) published = utcNow();

    std::vector<PackageSpec> specs;
    for (const auto& s : *packages) {
        auto spec = parseSpec(s);
        if (!spec) return usageError(spec.error().msg, "");
        // The platform is the key in rel.Platforms, so a second package for the same one would
        // silently replace the first.
        for (const auto& other : specs) {
            if (other.platform == spec->platform) return usageError("--package: platform " + spec->platform + " given twice", "");
        }
        specs.push_back(*spec);
    }

    auto key = readPrivateKey(keyPath);
    if (!key) return failed(key.error());
    const PublicKey pub = key->publicKey();

    // The directory is first built with provisional facts, the size from statFile and a digest of
    // zeros, so that it can be validated before anything is copied. The copy loop then puts the
    // real values into the same entries.
    XplatRelease rel;
    rel.Format = 1;
    rel.Channel = std::string(xplatName);
    rel.Serial = *serial;
    rel.PublishedUTC = published;
    rel.MinXplat = minXplat;
    for (const auto& s : specs) {
        auto facts = statFile(s.file);
        if (!facts) return failed(facts.error());
        // An unknown platform is not an error at this point: its entry gets an empty path and goes
        // on to ValidateXplat with the rest.
        const PlatformInfo* p = findPlatform(s.platform);
        XplatPackage pkg;
        pkg.Version = s.version;
        pkg.Path = p ? packagePath(*p, s.version) : "";
        pkg.Size = facts->size;
        pkg.SHA256 = std::string(64, '0');  // filled in once the copy is made
        pkg.MinSystem = s.minSystem;
        rel.Platforms[s.platform] = pkg;
    }
    if (auto st = ValidateXplat(rel); !st) return failed(st.error());
    // Before the feed is touched: a package its players could not start is never offered.
    for (const auto& s : specs) {
        if (auto st = checkSystemFloor(s.platform, s.file, s.minSystem); !st) return failed(st.error());
    }
    const std::string dir = out + "/xplat";
    const std::string bundlePath = dir + "/xplat.bundle";
    // Gets the serial out of a published bundle for the two serial checks. It reads with the
    // public half of the key now in use, and a bundle that cannot be read that way gives an error
    // instead of a serial.
    auto publishedSerial = [&](const std::string& b) -> Result<int64_t> {
        auto prev = ReadXplatBundle(b, pub);
        if (!prev) return std::unexpected(prev.error());
        return prev->Serial;
    };
    // The same lock as a release publish: the directory's serial never goes back either.
    auto lock = lockFeed(out);
    if (!lock) return failed(lock.error());
    // Checked before the copying, so that a serial that is too low costs no work and leaves no
    // files behind.
    if (auto st = checkSerialAbove(bundlePath, *serial, maxXplatBundle, publishedSerial); !st) return failed(st.error());

    if (auto st = makeDirs(dir); !st) return failed(st.error());
    // Holds just the copies that still have to be placed. A package whose file is already
    // published never enters the list, so neither the cleanup nor the undo below can touch that
    // file.
    std::vector<std::pair<std::string, std::string>> moves;  // temporary copy -> feed path
    const auto cleanup = [&] {
        for (const auto& m : moves) removeCreated(m.first);
    };
    for (const auto& s : specs) {
        XplatPackage& pkg = rel.Platforms[s.platform];
        // The path is relative to the feed folder; the name is what follows its first slash. For
        // "xplat/a.bin" that is "a.bin". Without a slash, npos + 1 wraps to 0 and the whole path
        // is kept.
        const std::string name = pkg.Path.substr(pkg.Path.find('/') + 1);
        auto suffix = randomHex(6);
        if (!suffix) {
            cleanup();
            return failed(suffix.error());
        }
        // The leading dot and the random suffix keep the copy apart from published names and from
        // what an earlier run may have left.
        const std::string tmp = dir + "/." + name + ".partial-" + *suffix;
        auto copied = copyHashed(s.file, tmp);
        if (!copied) {
            cleanup();
            return failed(copied.error());
        }
        // Size and digest come from the copying itself, not from the earlier statFile, so the
        // signed directory describes the bytes that were copied even if the source file has
        // changed in between.
        pkg.Size = copied->size;
        pkg.SHA256 = copied->sha256;
        const std::string target = out + "/" + pkg.Path;
        if (pathExists(target)) {
            // The same package published again keeps its file; other bytes need a new version.
            removeCreated(tmp);
            // Once this comparison passes, the published file has the size and digest just stored
            // in pkg, so the entry is right without a move.
            auto there = hashFile(target);
            if (!there || there->size != copied->size || there->sha256 != copied->sha256) {
                cleanup();
                return failed(UpdErr{Kind::none, target + ": another file is already published under this name; "
                                                          "published files are never replaced, give the package a "
                                                          "new version"});
            }
            continue;
        }
        moves.emplace_back(tmp, target);
    }
    // Wrapped in a lambda so that each failing step leaves through the one cleanup below. The
    // directory is validated again because its sizes and digests are now the real ones, and
    // syncTree runs while the copies still have their temporary names.
    Result<std::string> bundle = [&]() -> Result<std::string> {
        if (auto st = ValidateXplat(rel); !st) return std::unexpected(st.error());
        auto b = SignBundle(BundleKind::xplat, encodeXplat(rel), *key);
        if (!b) return b;
        if (auto back = ReadXplatBundle(*b, pub); !back) return std::unexpected(back.error());
        if (auto st = syncTree(dir); !st) return std::unexpected(st.error());
        return b;
    }();
    if (!bundle) {
        cleanup();
        return failed(bundle.error());
    }
    // Copying and signing take time, so the serial is compared once more right before the first
    // published name appears.
    if (auto st = recheckSerialAbove(bundlePath, *serial, maxXplatBundle, publishedSerial); !st) {
        cleanup();
        return failed(st.error());
    }
    // Suppose three packages and a failure at index 1: the temporary copies 1 and 2 are removed,
    // then the target of 0, which was already placed. The temporary name of 0 is gone by then, so
    // cleanup() is not used here.
    for (size_t i = 0; i < moves.size(); ++i) {
        if (auto st = placeNew(moves[i].first, moves[i].second); !st) {
            for (size_t j = i; j < moves.size(); ++j) removeCreated(moves[j].first);
            // Those placed so far are new names: the live directory works without them.
            for (size_t j = 0; j < i; ++j) removeCreated(moves[j].second);
            return failed(st.error());
        }
    }
    // Until this succeeds, readers still get the previous directory. Packages placed above stay if
    // it fails; a repeated run accepts them as long as size and digest match.
    if (auto st = replaceFile(bundlePath, *bundle); !st) return failed(st.error());

    for (const auto& [name, pkg] : rel.Platforms) {
        say(name + " " + pkg.Version + ": " + pkg.Path + " (" + std::to_string(pkg.Size) + " bytes)");
    }
    say("wrote " + bundlePath + " (serial " + std::to_string(*serial) + ")");
    return 0;
}

}  // namespace varnok::publish
