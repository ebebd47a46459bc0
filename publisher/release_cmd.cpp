// varnok-publish release: a client folder becomes release N of the feed. Everything is checked
// before the first byte is written; the release files go to a staging folder that is renamed into
// place, and manifest.bundle is replaced last, so a failure never leaves a half-published release.
// Files of at least chunkIndexMinSize get a chunk index beside them (releases/N/chunks/), cut in the
// same read that hashes them, so updaters can fetch only the changed parts.
// The feed's publish lock is held from the serial check to the switch.
#include <set>

#include "common/options.h"
#include "common/strings.h"
#include "fs/random.h"
#include "publish.h"
#include "common/clock.h"
#include "trust/bundle.h"
#include "trust/chunk_index.h"

namespace varnok::publish {

namespace {

// Placeholder digest for the checks that run before the files are read.
const std::string unreadDigest(64, '0');

}  // namespace

int cmdRelease(const std::vector<std::string>& argsIn) {
    std::vector<std::string> args = argsIn;
    const std::vector<std::string> valued{"key", "serial", "client", "out", "min-patcher", "published"};
    auto excludes = takeRepeated(args, "exclude", valued);
    if (!excludes) return usageError(excludes.error().msg, "");

    std::string keyPath, serialText, client, out, minPatcher, published, excludeHelp;
    bool noChunkIndex = false;
    OptionSet opts("varnok-publish release");
    opts.text("key", &keyPath, "private key PEM file, or - for standard input");
    opts.text("serial", &serialText, "serial of the new release (greater than the published one)");
    opts.text("client", &client, "client folder laid out as the release (README.txt at the top)");
    opts.text("out", &out, "feed folder");
    opts.text("min-patcher", &minPatcher, "oldest update-rules version that may install the release");
    opts.text("published", &published, "publication date (default: now, UTC)");
    opts.text("exclude", &excludeHelp, "leave out files or folders matching a pattern (repeatable)");
    opts.flag("no-chunk-index", &noChunkIndex, "publish without chunk indexes (updaters fetch changed files whole)");
    std::vector<std::string> rest;
    if (const int rc = opts.parseOrExit(args, &rest); rc >= 0) return rc;
    if (!rest.empty()) return usageError("unexpected argument " + goQuote(rest[0]), opts.listing());
    if (client.empty() || out.empty() || serialText.empty()) {
        return usageError("release needs --key, --serial, --client and --out", opts.listing());
    }
    auto serial = parseSerial(serialText);
    if (!serial) return usageError(serial.error().msg, "");
    if (!minPatcher.empty() && !parseVersion(minPatcher)) {
        return usageError("--min-patcher: " + goQuote(minPatcher) + " is not a version of two to four numbers", "");
    }
    if (published.empty()) published = utcNow();
    if (!parseDate(published)) return usageError("--published: " + goQuote(published) + " is not an accepted date", "");

    auto key = readPrivateKey(keyPath);
    if (!key) return failed(key.error());
    const PublicKey pub = key->publicKey();

    // 1. Classify: a file outside the client layout stops everything here.
    auto files = scanClient(client, *excludes);
    if (!files) return failed(files.error());

    Release rel;
    rel.Format = 1;
    rel.Serial = *serial;
    rel.PublishedUTC = published;
    rel.MinPatcher = minPatcher;
    for (const ClientFile& f : *files) {
        auto facts = statFile(client + "/" + f.path);
        if (!facts) return failed(facts.error());
        rel.Files.push_back({f.path, facts->size, unreadDigest, f.cls});
    }
    // 2. What the updater's validation refuses (counts, duplicates, sizes, required files) fails
    // before thousands of files are read.
    if (auto st = Validate(rel); !st) return failed(st.error());
    const std::string manifestPath = out + "/manifest.bundle";
    auto publishedSerial = [&](const std::string& b) -> Result<int64_t> {
        auto prev = ReadBundle(b, pub);
        if (!prev) return std::unexpected(prev.error());
        return prev->Serial;
    };
    // From here to the switch the feed is ours: a second publish that checked the serial now and
    // switched later could take the feed back below a release published meanwhile.
    auto lock = lockFeed(out);
    if (!lock) return failed(lock.error());
    if (auto st = checkSerialAbove(manifestPath, *serial, maxReleaseBundle, publishedSerial); !st) return failed(st.error());
    const std::string releaseDir = out + "/releases/" + std::to_string(*serial);
    if (pathExists(releaseDir)) return failed(plainErr(releaseDir + " already exists; a serial is published once").error());

    // 3. Digests and chunk indexes in one read of each file, then the signed manifest; both read
    // back exactly as the updater reads them.
    std::vector<FileFacts> facts;
    facts.reserve(rel.Files.size());
    std::vector<std::string> indexes(rel.Files.size());  // empty: the file has none
    int64_t indexBytes = 0;
    size_t indexed = 0;
    for (size_t i = 0; i < rel.Files.size(); ++i) {
        ReleaseFile& f = rel.Files[i];
        std::vector<Chunk> chunks;
        const bool cut = !noChunkIndex && f.Size >= chunkIndexMinSize;
        auto h = hashedFacts(client + "/" + f.Path, cut ? &chunks : nullptr);
        if (!h) return failed(h.error());
        f.Size = h->size;
        f.SHA256 = h->sha256;
        facts.push_back(*h);
        if (!cut || h->size < chunkIndexMinSize) continue;
        indexes[i] = encodeChunkIndex(ChunkIndex{ChunkParams{}, h->size, std::move(chunks)});
        if (auto back = decodeChunkIndex(indexes[i], f.Size); !back) {
            return failed(wrap("chunk index of " + goQuote(f.Path), back.error()));
        }
        f.Chunks = ChunkRef{int64_t(indexes[i].size()), sha256Hex(indexes[i])};
        indexBytes += f.Chunks->Size;
        ++indexed;
    }
    if (auto st = Validate(rel); !st) return failed(st.error());
    auto bundle = SignBundle(BundleKind::release, encodeRelease(rel), *key);
    if (!bundle) return failed(bundle.error());
    if (auto back = ReadBundle(*bundle, pub); !back) return failed(back.error());

    // 4. Release files into a staging folder, renamed into place once complete.
    if (auto st = makeDirs(out + "/releases"); !st) return failed(st.error());
    auto suffix = randomHex(6);
    if (!suffix) return failed(suffix.error());
    const std::string staging = out + "/releases/." + std::to_string(*serial) + ".partial-" + *suffix;
    if (auto st = makeDirs(staging + "/files"); !st) return failed(st.error());
    size_t linked = 0;
    std::set<std::string> made;
    // The folder a client path's file goes into below "files" or "chunks" of the staging folder.
    const auto folderFor = [&](const std::string& part, const std::string& p) -> Status {
        const size_t slash = p.find('/');
        if (slash == std::string::npos || !made.insert(part + "/" + p.substr(0, slash)).second) return {};
        return makeDirs(staging + "/" + part + "/" + p.substr(0, slash));
    };
    for (size_t i = 0; i < rel.Files.size(); ++i) {
        const std::string& p = rel.Files[i].Path;
        if (auto st = folderFor("files", p); !st) {
            removeCreated(staging);
            return failed(st.error());
        }
        auto how = linkOrCopy(client + "/" + p, staging + "/files/" + p, facts[i]);
        if (!how) {
            removeCreated(staging);
            return failed(how.error());
        }
        if (*how) ++linked;
        if (indexes[i].empty()) continue;
        // On disk the index is named by the client path itself; the URL escapes it
        // (chunkIndexReference).
        Status st = makeDirs(staging + "/chunks");
        if (st) st = folderFor("chunks", p);
        if (st) st = writeNewFile(staging + "/chunks/" + p + ".vqxc", indexes[i]);
        if (!st) {
            removeCreated(staging);
            return failed(st.error());
        }
    }
    if (auto st = syncTree(staging); !st) {
        removeCreated(staging);
        return failed(st.error());
    }
    if (auto st = recheckSerialAbove(manifestPath, *serial, maxReleaseBundle, publishedSerial); !st) {
        removeCreated(staging);
        return failed(st.error());
    }
    if (auto st = renameDurable(staging, releaseDir); !st) {
        removeCreated(staging);
        return failed(st.error());
    }
    // 5. The manifest last: until it is replaced, players see the previous release.
    if (auto st = replaceFile(manifestPath, *bundle); !st) return failed(st.error());

    int64_t total = 0;
    for (const ReleaseFile& f : rel.Files) total += f.Size;
    say("release " + std::to_string(*serial) + ": " + std::to_string(rel.Files.size()) + " files, " +
        std::to_string(total) + " bytes (" + std::to_string(linked) + " linked, " +
        std::to_string(rel.Files.size() - linked) + " copied)");
    if (indexed > 0) {
        say("chunk indexes: " + std::to_string(indexed) + " files, " + std::to_string(indexBytes) + " bytes");
        say("wrote " + releaseDir + "/files/, " + releaseDir + "/chunks/ and " + manifestPath);
    } else {
        say("wrote " + releaseDir + "/files/ and " + manifestPath);
    }
    return 0;
}

}  // namespace varnok::publish
