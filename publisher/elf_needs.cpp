// ELF reading for the package check. Only what the dynamic loader itself consults is read: the
// program headers, the dynamic segment, its string table and the version-needs table, each
// located through the loadable segments. Sizes and counts are capped so that a hostile file
// costs little memory and time.
#include "elf_needs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "common/strings.h"
#include "common/subprocess.h"
#include "fs/unique_fd.h"
#include "publish.h"
#include "trust/xplat.h"

namespace varnok::publish {

namespace {

constexpr uint32_t ptLoad = 1;
constexpr uint32_t ptDynamic = 2;
// Tags of the dynamic segment: needed and soname hold offsets into the string table, strtab and
// verneed hold addresses of the loaded image, strsz a byte length and verneednum a record count.
constexpr uint64_t dtNull = 0;
constexpr uint64_t dtNeeded = 1;
constexpr uint64_t dtStrtab = 5;
constexpr uint64_t dtStrsz = 10;
constexpr uint64_t dtSoname = 14;
constexpr uint64_t dtVerneed = 0x6ffffffe;
constexpr uint64_t dtVerneednum = 0x6fffffff;

// Far above what any real program carries.
constexpr uint64_t maxDynamicBytes = 1 << 20;
constexpr uint64_t maxStringTable = 16 << 20;
constexpr uint64_t maxVerneed = 4096;
constexpr uint64_t maxVernaux = 65536;

struct Segment {
    uint32_t type = 0;
    uint64_t offset = 0, vaddr = 0, filesz = 0;
};

// One ELF file as its header describes it; every read goes through checked ranges.
class Reader {
public:
    // Keeps only a reference, so src must outlive the reader. The calls go header(), segments(),
    // needs(): the later ones rely on the fields the earlier ones have set.
    explicit Reader(const ByteSource& src) : src_(src) {}

    // False means not an ELF file at all; an error means one that starts as ELF and then breaks
    // the format or uses an unknown variant.
    Result<bool> header() {
        std::array<char, 64> h{};
        if (src_.size < 16 || !src_.read(0, std::span<char>(h.data(), 16))) return false;
        // The literal is split because E is a hex digit and would otherwise join the escape before
        // it.
        if (std::memcmp(h.data(), "\x7f" "ELF", 4) != 0) return false;
        if (h[4] != 1 && h[4] != 2) return bad("unknown ELF class " + std::to_string(h[4]));
        if (h[5] != 1 && h[5] != 2) return bad("unknown ELF byte order " + std::to_string(h[5]));
        wide_ = h[4] == 2;
        big_ = h[5] == 2;
        const size_t headerSize = wide_ ? 64 : 52;
        if (!readAt(0, std::span<char>(h.data(), headerSize))) return bad("truncated ELF header");
        const char* p = h.data();
        phoff_ = wide_ ? word(p + 32, 8) : word(p + 28, 4);
        phentsize_ = word(p + (wide_ ? 54 : 42), 2);
        phnum_ = word(p + (wide_ ? 56 : 44), 2);
        return true;
    }

    Status segments() {
        // A file without program headers, such as an object file, is left with no segments, and
        // needs() then reports nothing.
        if (phnum_ == 0) return {};
        if (phoff_ > src_.size) return bad("program headers lie outside the file");
        // 0xffff is the mark for a count too large for the 16-bit field, the real one then
        // standing in section header 0.
        if (phnum_ == 0xffff) return bad("program header count in section 0 is not supported");
        const uint64_t entry = wide_ ? 56 : 32;
        // Entries may be larger than the part read here; the walk steps by phentsize_, not by
        // entry.
        if (phentsize_ < entry) return bad("program header entries too small");
        std::vector<char> e(entry);
        for (uint64_t i = 0; i < phnum_; ++i) {
            if (!readAt(phoff_ + i * phentsize_, e)) return bad("program header " + std::to_string(i) + " lies outside the file");
            const char* p = e.data();
            Segment s;
            s.type = static_cast<uint32_t>(word(p, 4));
            s.offset = wide_ ? word(p + 8, 8) : word(p + 4, 4);
            s.vaddr = wide_ ? word(p + 16, 8) : word(p + 8, 4);
            s.filesz = wide_ ? word(p + 32, 8) : word(p + 16, 4);
            if (s.type == ptLoad || s.type == ptDynamic) {
                // Written as a subtraction because offset + filesz could wrap: in a file of 1000
                // bytes, offset 600 with size 500 fails as 500 > 400.
                if (s.offset > src_.size || s.filesz > src_.size - s.offset) {
                    return bad("segment " + std::to_string(i) + " lies outside the file");
                }
                segs_.push_back(s);
            }
        }
        return {};
    }

    // Reads the dynamic entries first and resolves names afterwards, since the string table's
    // entry may follow the entries that refer to it. Versions come back sorted and without
    // duplicates, libraries in file order.
    Result<ElfNeeds> needs() {
        ElfNeeds out;
        const auto dyn = std::find_if(segs_.begin(), segs_.end(), [](const Segment& s) { return s.type == ptDynamic; });
        if (dyn == segs_.end()) return out;  // linked statically: asks nothing of the system
        if (dyn->filesz > maxDynamicBytes) return bad("dynamic segment too large");
        std::vector<char> d(dyn->filesz);
        if (!readAt(dyn->offset, d)) return bad("dynamic segment unreadable");

        const size_t entry = wide_ ? 16 : 8;
        const size_t half = entry / 2;
        std::vector<uint64_t> needed;
        std::optional<uint64_t> soname, strtab, strsz, verneed, verneednum;
        for (size_t at = 0; at + entry <= d.size(); at += entry) {
            const uint64_t tag = word(d.data() + at, half);
            const uint64_t val = word(d.data() + at + half, half);
            if (tag == dtNull) break;
            if (tag == dtNeeded) needed.push_back(val);
            else if (tag == dtSoname) soname = val;
            else if (tag == dtStrtab) strtab = val;
            else if (tag == dtStrsz) strsz = val;
            else if (tag == dtVerneed) verneed = val;
            else if (tag == dtVerneednum) verneednum = val;
        }
        // Nothing here needs a name looked up, so a missing string table is no error.
        if (needed.empty() && !soname && !verneed && !verneednum) return out;
        if (!strtab || !strsz) return bad("dynamic segment without a string table");
        if (*strsz > maxStringTable) return bad("string table too large");
        auto strOff = fileOffset(*strtab, *strsz);
        if (!strOff) return bad("string table lies outside the loaded segments");
        strings_.resize(*strsz);
        if (!readAt(*strOff, strings_)) return bad("string table unreadable");

        for (const uint64_t n : needed) {
            auto name = str(n);
            if (!name) return bad("needed library name outside the string table");
            out.libraries.push_back(*name);
        }
        if (soname) {
            auto name = str(*soname);
            if (!name) return bad("soname outside the string table");
            out.soname = *name;
        }
        if (verneed.has_value() != verneednum.has_value()) return bad("incomplete version needs");
        if (verneed) {
            if (auto st = versionNeeds(*verneed, *verneednum, out.versions); !st) return std::unexpected(st.error());
        }
        // unique() drops only neighbours, hence the sort; one version name is often needed from
        // several libraries.
        std::sort(out.versions.begin(), out.versions.end());
        out.versions.erase(std::unique(out.versions.begin(), out.versions.end()), out.versions.end());
        return out;
    }

private:
    // The table is a chain of Verneed records (one per library), each with a chain of Vernaux
    // records (one per version); both are 16 bytes in either class, links relative.
    Status versionNeeds(uint64_t addr, uint64_t count, std::vector<std::string>& versions) {
        if (count > maxVerneed) return bad("too many version needs");
        // Only the first record's address is translated; the links are relative and added to file
        // offsets from there on, with readAt() checking each record.
        auto at = fileOffset(addr, 16);
        if (!at) return bad("version needs lie outside the loaded segments");
        uint64_t auxTotal = 0;
        std::array<char, 16> rec{};
        for (uint64_t i = 0; i < count; ++i) {
            if (!readAt(*at, rec)) return bad("version need record outside the file");
            if (word(rec.data(), 2) != 1) return bad("unknown version need revision");
            const uint64_t cnt = word(rec.data() + 2, 2);
            // aux and next both count from the start of this Verneed record, while a Vernaux link
            // counts from its own record.
            const uint64_t aux = word(rec.data() + 8, 4);
            const uint64_t next = word(rec.data() + 12, 4);
            // Summed over all libraries and checked before reading, so that many records with
            // large counts cannot add up to more than maxVernaux reads.
            auxTotal += cnt;
            if (auxTotal > maxVernaux) return bad("too many needed versions");
            uint64_t a = *at + aux;
            std::array<char, 16> x{};
            for (uint64_t k = 0; k < cnt; ++k) {
                if (!readAt(a, x)) return bad("needed version record outside the file");
                auto name = str(word(x.data() + 8, 4));
                if (!name) return bad("needed version name outside the string table");
                versions.push_back(*name);
                const uint64_t step = word(x.data() + 12, 4);
                // A zero link marks the last record; followed earlier, it would read the same
                // record again.
                if (step == 0 && k + 1 < cnt) return bad("needed version records end early");
                a += step;
            }
            if (next == 0 && i + 1 < count) return bad("version need records end early");
            *at += next;
        }
        return {};
    }

    // The file offset of [addr, addr+len) of the loaded image, when one segment holds it in the file.
    std::optional<uint64_t> fileOffset(uint64_t addr, uint64_t len) const {
        // A segment at offset 0x1000, vaddr 0x401000 and filesz 0x500 maps addr 0x401200 with len
        // 0x100 to 0x1200: into is 0x200, and 0x300 bytes remain. Memory beyond filesz is
        // zero-filled at load and has no bytes in the file.
        for (const Segment& s : segs_) {
            if (s.type != ptLoad || addr < s.vaddr) continue;
            const uint64_t into = addr - s.vaddr;
            if (into > s.filesz || len > s.filesz - into) continue;
            return s.offset + into;
        }
        return std::nullopt;
    }

    // The terminating zero must lie inside the table, so a name cut off at its end counts as
    // missing.
    std::optional<std::string> str(uint64_t off) const {
        if (off >= strings_.size()) return std::nullopt;
        const auto begin = strings_.begin() + static_cast<std::ptrdiff_t>(off);
        const auto end = std::find(begin, strings_.end(), '\0');
        if (end == strings_.end()) return std::nullopt;
        return std::string(begin, end);
    }

    // Range check on behalf of the source, whose read callback may rely on getting only ranges
    // inside size; an empty range succeeds without calling it.
    bool readAt(uint64_t off, std::span<char> out) const {
        if (off > src_.size || out.size() > src_.size - off) return false;
        return out.empty() || src_.read(off, out);
    }

    // Builds the value from its most significant byte down: the bytes 34 12 give 0x1234 in a
    // little-endian file and 0x3412 in a big-endian one. n is at most 8.
    uint64_t word(const char* p, size_t n) const {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) {
            const auto b = static_cast<uint64_t>(static_cast<unsigned char>(p[big_ ? i : n - 1 - i]));
            v = (v << 8) | b;
        }
        return v;
    }

    static std::unexpected<UpdErr> bad(std::string why) { return plainErr(std::move(why)); }

    const ByteSource& src_;
    bool wide_ = false, big_ = false;
    uint64_t phoff_ = 0, phentsize_ = 0, phnum_ = 0;
    std::vector<Segment> segs_;
    std::vector<char> strings_;
};

// An ELF file's needs; errors of the ELF reading itself do not name the file.
Result<std::optional<ElfNeeds>> needsOfFile(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a named pipe, and O_NOFOLLOW refuses a link as the
    // last part of the path; the type is then checked on the open descriptor, not on the path
    // again.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return sysErr("open", path, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return sysErr("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return plainErr(path + ": not a regular file");
    const ByteSource src{static_cast<uint64_t>(st.st_size), [&fd](uint64_t off, std::span<char> out) {
                             size_t done = 0;
                             // pread() may return less than asked, so it repeats until the range
                             // is full; 0 means the file has become shorter than st_size said, and
                             // fails.
                             while (done < out.size()) {
                                 const ssize_t n = ::pread(fd.get(), out.data() + done, out.size() - done,
                                                           static_cast<off_t>(off + done));
                                 if (n < 0 && errno == EINTR) continue;
                                 if (n <= 0) return false;
                                 done += static_cast<size_t>(n);
                             }
                             return true;
                         }};
    return readElfNeeds(src);
}

}  // namespace

// Gives an error for a broken ELF file, an empty optional for a file of another kind, and
// otherwise the needs, which may themselves be empty for a static program.
Result<std::optional<ElfNeeds>> readElfNeeds(const ByteSource& src) {
    Reader r(src);
    auto isElf = r.header();
    if (!isElf) return std::unexpected(isElf.error());
    if (!*isElf) return std::optional<ElfNeeds>{};
    if (auto st = r.segments(); !st) return std::unexpected(st.error());
    auto n = r.needs();
    if (!n) return std::unexpected(n.error());
    return std::optional<ElfNeeds>{std::move(*n)};
}

Result<std::optional<ElfNeeds>> readElfNeeds(std::string_view bytes) {
    const ByteSource src{bytes.size(), [bytes](uint64_t off, std::span<char> out) {
                             std::memcpy(out.data(), bytes.data() + off, out.size());
                             return true;
                         }};
    return readElfNeeds(src);
}

Result<std::optional<ElfNeeds>> readElfFileNeeds(const std::string& path) {
    auto n = needsOfFile(path);
    if (!n && !n.error().msg.starts_with(path)) return std::unexpected(UpdErr{n.error().kind, path + ": " + n.error().msg});
    return n;
}

std::optional<std::string> glibcOf(std::string_view versionName) {
    constexpr std::string_view prefix = "GLIBC_";
    if (!versionName.starts_with(prefix)) return std::nullopt;
    const std::string_view v = versionName.substr(prefix.size());
    // Compared with itself only to learn whether it parses as a version. GLIBC_2.34 gives 2.34,
    // while GLIBCXX_3.4 already fails at the prefix.
    if (v.empty() || !cmpVersion(v, v)) return std::nullopt;
    return std::string(v);
}

// First collects the needs of each ELF file, then subtracts the names the package ships itself;
// libraries holds the remainder, sorted and once each.
Result<PackageNeeds> scanPackageNeeds(const std::string& dir) {
    namespace fs = std::filesystem;
    PackageNeeds out;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return plainErr(dir + ": not a folder");
    const std::string root = fs::path(dir).lexically_normal().string();
    const size_t skip = root.back() == '/' ? root.size() : root.size() + 1;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) return plainErr("read " + dir + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return plainErr("read " + dir + ": " + ec.message());
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const std::string rel = it->path().string().substr(skip);
        auto n = needsOfFile(it->path().string());
        if (!n) return std::unexpected(UpdErr{n.error().kind, rel + ": not a readable ELF file: " + n.error().msg});
        if (*n) out.files.emplace(rel, std::move(**n));
    }
    if (ec) return plainErr("read " + dir + ": " + ec.message());

    std::set<std::string> shipped, needed;
    for (const auto& [rel, n] : out.files) {
        shipped.insert(fs::path(rel).filename().string());
        // Programs ask for the soname, not the file name: libfoo.so.1.2 with the soname
        // libfoo.so.1 satisfies a need for libfoo.so.1, even though a link of that name was
        // skipped above.
        if (!n.soname.empty()) shipped.insert(n.soname);
        needed.insert(n.libraries.begin(), n.libraries.end());
        for (const auto& v : n.versions) {
            const auto g = glibcOf(v);
            // Only a strictly greater version replaces the current one, so glibcFile names the
            // first file that needs the highest.
            if (g && (out.glibc.empty() || cmpVersion(*g, out.glibc) > 0)) {
                out.glibc = *g;
                out.glibcFile = rel;
            }
        }
    }
    for (const auto& lib : needed) {
        if (!shipped.contains(lib)) out.libraries.push_back(lib);
    }
    return out;
}

// Empty for a file not in xz format. Otherwise the archive is unpacked into a fresh folder, which
// is removed after success and failure alike.
Result<std::optional<PackageNeeds>> archiveNeeds(const std::string& archive) {
    {
        UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd) return sysErr("open", archive, errno);
        std::array<char, 6> magic{};
        if (::read(fd.get(), magic.data(), magic.size()) != static_cast<ssize_t>(magic.size()) ||
            std::memcmp(magic.data(), "\xfd" "7zXZ\0", magic.size()) != 0) {
            return std::optional<PackageNeeds>{};
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnok-publish-XXXXXX";
    // mkdtemp() writes the real name over the X's, so scratch is the folder's path from here on.
    if (::mkdtemp(scratch.data()) == nullptr) return sysErr("mkdtemp", scratch, errno);
    RunOptions o;
    o.captureStderr = true;
    o.env["LC_ALL"] = "C";
    // Run as root, tar would otherwise restore owners and exact modes from the archive.
    const RunResult r = runProgram({"tar", "--no-same-owner", "--no-same-permissions", "-xJf", archive, "-C", scratch}, o);
    // Wrapped in a lambda so that each return still passes removeCreated() below.
    Result<std::optional<PackageNeeds>> out = [&]() -> Result<std::optional<PackageNeeds>> {
        if (!r.ok()) {
            return plainErr(archive + ": cannot unpack (xz/tar): " + (r.started ? std::string(trimAscii(r.err)) : r.error));
        }
        auto n = scanPackageNeeds(scratch);
        if (!n) {
            return plainErr(archive + ": " + n.error().msg);
        }
        return std::optional<PackageNeeds>{std::move(*n)};
    }();
    removeCreated(scratch);
    return out;
}

}  // namespace varnok::publish
