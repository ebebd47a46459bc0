// varnok-publish: builds and signs a feed with the same trust code the updater reads it with.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "fs/atomic_write.h"
#include "fs/chunks.h"
#include "fs/hash.h"
#include "fs/makedirs.h"
#include "fs/unique_fd.h"
#include "trust/sign.h"

namespace varnok::publish {

// Commands: arguments after the command word; they return the exit status (0 done, 1 failed,
// 2 usage error) and print their own messages.
int cmdSign(const std::vector<std::string>& args);
int cmdRelease(const std::vector<std::string>& args);
int cmdXplat(const std::vector<std::string>& args);
int cmdInspect(const std::vector<std::string>& args);
int cmdNeeds(const std::vector<std::string>& args);

// Refuses a Linux package whose minimum system (a glibc version) is below what the programs in
// its archive need.
Status checkSystemFloor(const std::string& platform, const std::string& file, const std::string& minSystem);

// Output.
void say(std::string_view line);   // stdout, with a line feed
void note(std::string_view line);  // stderr, with a line feed
int failed(const UpdErr& e);       // "varnok-publish: <msg>" on stderr; returns 1
int usageError(std::string_view msg, std::string_view listing);  // returns 2

// Options that may be given more than once (--exclude, --package): takes every occurrence out of
// the option part of args (before the first non-option or "--"), in order. textOptions names the
// other options that take a value, so their values are not mistaken for options.
Result<std::vector<std::string>> takeRepeated(std::vector<std::string>& args, std::string_view name,
                                              const std::vector<std::string>& textOptions);

// A positive 64-bit serial written in decimal.
Result<int64_t> parseSerial(std::string_view text);

// The private key from a file, or from standard input for "-". The key text never appears in a
// message; a key that is not RSA-3072 is refused.
Result<PrivateKey> readPrivateKey(const std::string& path);

// Feed files.
struct FileFacts {
    int64_t size = 0;
    std::string sha256;
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtimeNs = 0;
    bool sameFile(const FileFacts& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
    }
};

// A whole small file (at most limit bytes).
Result<std::string> readSmallFile(const std::string& path, size_t limit);
// Size, digest and identity of a regular file, read in large blocks; cut into chunks (the default
// parameters) in the same read when chunks is given.
Result<FileFacts> hashedFacts(const std::string& path, std::vector<Chunk>* chunks = nullptr);
// A new file (never an existing one) with bytes; removed again when writing fails. Not flushed.
Status writeNewFile(const std::string& path, std::string_view bytes);
// Identity of a file without reading it.
Result<FileFacts> statFile(const std::string& path);
// Copies src to a new file dst (which must not exist), returning the digest of what was written.
Result<FileFacts> copyHashed(const std::string& src, const std::string& dst);
// A hard link of src at dst when the file system allows it, else a copy; reports which.
Result<bool> linkOrCopy(const std::string& src, const std::string& dst, const FileFacts& expected);
// Renames and flushes the folder that holds the new name.
Status renameDurable(const std::string& from, const std::string& to);
// The same, but only onto a name that is free: an existing file is never replaced.
Status placeNew(const std::string& from, const std::string& to);
// Flushes every file written below path to disk.
Status syncTree(const std::string& path);
// Removes a folder this program created, with everything in it; errors are ignored.
void removeCreated(const std::string& path);
// Whether anything (a dangling link too) is at path.
bool pathExists(const std::string& path);

// Keeps publishes of one feed apart: creates the feed folder when missing and takes an exclusive
// lock on its hidden ".publish.lock" (an empty file that is no feed document), held until the
// descriptor closes. Another publish holding it is refused at once.
Result<UniqueFd> lockFeed(const std::string& feed);

// Refuses a serial that is not above the one in the bundle already at bundlePath (the updater would
// not take it). A bundle that does not verify with the publisher's key is noted and not compared.
// readSerial reads the serial of a verified bundle.
Status checkSerialAbove(const std::string& bundlePath, int64_t serial, size_t limit,
                        const std::function<Result<int64_t>(const std::string&)>& readSerial);
// The same right before the switch: a bundle replaced meanwhile by a writer that took no lock
// (one signed and uploaded by hand) is never taken back.
Status recheckSerialAbove(const std::string& bundlePath, int64_t serial, size_t limit,
                          const std::function<Result<int64_t>(const std::string&)>& readSerial);

// The client folder, classified.
struct ClientFile {
    std::string path;  // client path ("pack/root.pck"), also its place under the client folder
    std::string cls;   // "replace" or "seed"
};
// Walks dir (not following links), leaves out what the exclude patterns match (a pattern matches
// a file's client path or one of its folders), and classifies every other file with the client
// file policy. The first file outside it, or an entry that is not a regular file, is an error
// naming it.
Result<std::vector<ClientFile>> scanClient(const std::string& dir, const std::vector<std::string>& excludes);

}  // namespace varnok::publish
