/*
 * Checks how the libraries, soname and symbol versions an ELF file needs are read from bytes, from
 * single files and from a whole package folder. Most inputs are built by buildElf from an ElfSpec,
 * whose spoil hook damages the finished bytes at offsets taken from ElfLayout. Real programs and
 * libraries are then compared with what objdump prints, and a made-up package shows how the needs
 * of several files become one answer. Reading gives a result around an optional: an error for a
 * damaged ELF file, an empty optional for bytes that are not ELF.
 */
#include "elf_needs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

#include "common/strings.h"
#include "publisher/elf_fixture.h"
#include "support/tempdir.h"
#include "trust/xplat.h"

namespace varnok::publish {
namespace {

namespace fs = std::filesystem;
using testing::binutilsView;
using testing::Binutils;
using testing::buildElf;
using testing::ElfLayout;
using testing::ElfSpec;
using testing::putWord;
using testing::TempDir;
using testing::writeFile;

// A sound file that the tests for reading and for damage start from. It has three libraries and
// two version records, with two and three versions; several damage cases depend on these numbers.
ElfSpec curlLike() {
    ElfSpec s;
    s.needed = {"libcurl.so.4", "libstdc++.so.6", "libc.so.6"};
    s.soname = "libvarnok.so.1";
    // GLIBC_2.34 stands before GLIBC_2.14, so a reader that handed the versions on in file order
    // would be noticed.
    s.versions = {{"libstdc++.so.6", {"GLIBCXX_3.4.29", "CXXABI_1.3.9"}},
                  {"libc.so.6", {"GLIBC_2.2.5", "GLIBC_2.34", "GLIBC_2.14"}}};
    return s;
}

TEST(ElfNeeds, ReadsLibrariesAndVersionsInEveryClassAndByteOrder) {
    for (const bool wide : {true, false}) {
        for (const bool big : {false, true}) {
            SCOPED_TRACE(std::string(wide ? "64" : "32") + (big ? " big-endian" : " little-endian"));
            ElfSpec s = curlLike();
            s.wide = wide;
            s.big = big;
            auto n = readElfNeeds(buildElf(s));
            ASSERT_TRUE(n) << n.error().msg;
            ASSERT_TRUE(*n);
            // Libraries keep the order of the file, unlike the versions below.
            EXPECT_EQ((*n)->libraries, s.needed);
            EXPECT_EQ((*n)->soname, "libvarnok.so.1");
            // The order is that of plain text, not of version numbers: X sorts before the
            // underscore, so GLIBCXX comes before GLIBC_, and 2.14 comes before 2.2.5. The last
            // entry is therefore not the highest version in general.
            EXPECT_EQ((*n)->versions, (std::vector<std::string>{"CXXABI_1.3.9", "GLIBCXX_3.4.29", "GLIBC_2.14",
                                                                "GLIBC_2.2.5", "GLIBC_2.34"}));
        }
    }
}

TEST(ElfNeeds, OtherFilesAndStaticProgramsNeedNothing) {
    ElfSpec statically;
    statically.dynamic = false;
    ElfSpec bare;  // dynamic, but neither libraries nor versions
    ElfSpec emptyDynamic = curlLike();
    emptyDynamic.spoil = [](std::string& b, const ElfLayout& at) {
        // Sets the file size of the second program header, the dynamic segment, to zero; offset 32
        // is right for the 64-bit class that is the default. The entries of curlLike are still in
        // the bytes, but none may be read.
        putWord(b, at.phdrs + at.phentsize + 32, 0, 8, at.big);
    };
    const struct {
        const char* name;
        // In the short magic the literal is split after \x7f, because E is a hex digit and would
        // otherwise be taken into the escape.
        std::string bytes;
        bool elf;
    } cases[] = {
        {"empty", "", false},
        {"script", "#!/bin/sh\necho hi\n", false},
        {"short magic", "\x7f" "EL", false},
        {"windows program", "MZ\x90\0\3\0\0\0\4\0\0\0\xff\xff\0\0", false},
        {"static program", buildElf(statically), true},
        {"no needs", buildElf(bare), true},
        {"empty dynamic segment", buildElf(emptyDynamic), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto n = readElfNeeds(c.bytes);
        ASSERT_TRUE(n) << n.error().msg;
        // Tells the two kinds of "needs nothing" apart: no ELF file at all, or an ELF file with
        // empty lists.
        ASSERT_EQ(n->has_value(), c.elf);
        if (c.elf) {
            EXPECT_TRUE((*n)->libraries.empty());
            EXPECT_TRUE((*n)->versions.empty());
        }
    }
}

// Each damage a hostile or broken file can carry ends in a clear error, never in a read outside
// the bytes (the sanitizer build would report one) or in a wrong answer.
TEST(ElfNeeds, DamagedFilesAreRefusedWithTheReason) {
    using Spoil = std::function<void(std::string&, const ElfLayout&)>;
    // The position is fixed, so it fits one class only and must go with the case's wide flag: 32
    // is the program header offset in a 64-bit header, 44 the header count in a 32-bit one.
    const auto word = [](size_t pos, uint64_t v, size_t n) -> Spoil {
        return [=](std::string& b, const ElfLayout& at) { putWord(b, pos, v, n, at.big); };
    };
    // The value of the dynamic entry with the given tag.
    const auto dynValue = [](uint64_t tag, uint64_t v) -> Spoil {
        return [=](std::string& b, const ElfLayout& at) {
            // An entry is a tag followed by a value of the same width, 8 bytes each in a 64-bit
            // file and 4 in a 32-bit one.
            const size_t half = at.dynentsize / 2;
            // The dynamic table is the last thing buildElf writes, so walking to the end of the
            // bytes covers it exactly.
            for (size_t e = at.dynamic; e + at.dynentsize <= b.size(); e += at.dynentsize) {
                uint64_t t = 0;
                // Puts the tag together in little-endian order, which fits because no case here
                // sets big.
                for (size_t i = 0; i < half; ++i) t |= uint64_t(static_cast<unsigned char>(b[e + i])) << (8 * i);
                // There is no stop at the first match: with tag 1 the names of all three libraries
                // are moved off the table.
                if (t == tag) putWord(b, e + half, v, half, at.big);
            }
        };
    };
    const struct {
        const char* name;
        bool wide;
        // Damage can be small. A string table size of strsz - 1 cuts off the closing zero of
        // GLIBC_2.14, the last name stored, and a count of 3 is one more than the two version
        // records.
        Spoil spoil;
        std::string message;
    } cases[] = {
        {"cut inside the header", true, [](std::string& b, const ElfLayout&) { b.resize(40); }, "truncated ELF header"},
        {"unknown class", true, [](std::string& b, const ElfLayout&) { b[4] = 7; }, "unknown ELF class 7"},
        {"unknown byte order", true, [](std::string& b, const ElfLayout&) { b[5] = 0; }, "unknown ELF byte order 0"},
        {"program headers past the end", true, word(32, 1u << 30, 8), "program headers lie outside the file"},
        {"program headers run off the end", false, word(44, 0xfff0, 2), "lies outside the file"},
        {"program header entries too small", true, word(54, 20, 2), "program header entries too small"},
        {"dynamic segment past the end", true,
         [](std::string& b, const ElfLayout& at) { putWord(b, at.phdrs + at.phentsize + 32, b.size(), 8, at.big); },
         "segment 1 lies outside the file"},
        {"string table size beyond the file", true, dynValue(10, 1u << 20), "string table lies outside the loaded segments"},
        {"string table too large", false, dynValue(10, 0xfffffff0), "string table too large"},
        {"string table missing", true, dynValue(5, 1ull << 40), "string table lies outside the loaded segments"},
        {"empty string table", false, dynValue(10, 0), "needed library name outside the string table"},
        {"library name off the table", true, dynValue(1, 1u << 16), "needed library name outside the string table"},
        {"version name not ended", true,
         [&](std::string& b, const ElfLayout& at) { dynValue(10, at.strsz - 1)(b, at); },
         "needed version name outside the string table"},
        {"version needs outside the image", true, dynValue(0x6ffffffe, 1ull << 40),
         "version needs lie outside the loaded segments"},
        {"more version needs than records", true, dynValue(0x6fffffff, 3), "version need records end early"},
        {"too many version needs", true, dynValue(0x6fffffff, 100000), "too many version needs"},
        {"unknown version need revision", false, [](std::string& b, const ElfLayout& at) { putWord(b, at.verneed, 2, 2, at.big); },
         "unknown version need revision"},
        {"needed versions past the end", true,
         [](std::string& b, const ElfLayout& at) { putWord(b, at.verneed + 8, 0x7fffffff, 4, at.big); },
         "needed version record outside the file"},
        {"more needed versions than records", true,
         [](std::string& b, const ElfLayout& at) { putWord(b, at.verneed + 2, 9, 2, at.big); },
         "needed version records end early"},
        {"version count without a table", true,
         [](std::string& b, const ElfLayout& at) {
             // In little-endian order 0x6ffffffe is stored as fe ff ff 6f, so bytes 0 and 3 pick
             // out the entry with the table's address. The count, 0x6fffffff, begins with ff and
             // stays, now without a table.
             for (size_t e = at.dynamic; e + 16 <= b.size(); e += 16) {
                 if (static_cast<unsigned char>(b[e]) == 0xfe && static_cast<unsigned char>(b[e + 3]) == 0x6f) {
                     putWord(b, e, 0x6ffffffd, 8, at.big);  // DT_VERDEFNUM: no longer a need
                 }
             }
         },
         "incomplete version needs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ElfSpec s = curlLike();
        s.wide = c.wide;
        s.spoil = c.spoil;
        auto n = readElfNeeds(buildElf(s));
        // The text after << is built only when the assertion fails, that is when n holds a value,
        // so reading *n there is allowed.
        ASSERT_FALSE(n) << "accepted, needs " << (*n ? (*n)->versions.size() : 0) << " versions";
        EXPECT_NE(n.error().msg.find(c.message), std::string::npos) << n.error().msg;
    }
}

// Compares by version number, because as text 2.9 would stand above 2.28. Names from which glibcOf
// gets no version are passed over; if none is left, the result is empty.
std::string highestGlibc(const ElfNeeds& n) {
    std::string best;
    for (const auto& v : n.versions) {
        if (auto g = glibcOf(v); g && (best.empty() || cmpVersion(*g, best) > 0)) best = *g;
    }
    return best;
}

TEST(ElfNeeds, AgreesWithBinutilsOnRealFiles) {
    std::vector<std::string> files{testing::binPath("varnok-update"), testing::binPath("varnok-publish")};
    // A few system libraries of another make (C, C++, a library that loads others).
    for (const char* lib : {"libcurl.so.4", "libstdc++.so.6", "libssl.so.3"}) {
        // The first field must equal the library name in full, and the last field of the first
        // x86-64 match is its path. A library the system lacks gives no output and is left out.
        RunResult r = runProgram({"sh", "-c", std::string("ldconfig -p | awk '$1 == \"") + lib + "\" && /x86-64/ {print $NF; exit}'"});
        if (r.ok() && !r.out.empty()) files.push_back(fs::canonical(std::string(trimAscii(r.out))).string());
    }
    // Two of the files are the project's own programs, so three means at least one library from
    // the system.
    ASSERT_GE(files.size(), 3u) << "no system library found to compare with";
    for (const auto& f : files) {
        SCOPED_TRACE(f);
        auto n = readElfFileNeeds(f);
        ASSERT_TRUE(n) << n.error().msg;
        ASSERT_TRUE(*n);
        const Binutils want = binutilsView(f);
        // Keeps the next check from passing on two empty strings when objdump lists no GLIBC_
        // version.
        EXPECT_FALSE(want.glibc.empty());
        EXPECT_EQ(highestGlibc(**n), want.glibc);
        EXPECT_EQ((*n)->libraries, want.needed);
        EXPECT_EQ((*n)->soname, want.soname);
    }
}

TEST(ElfNeeds, PackageFolderNamesTheHighestNeedAndOnlyLibrariesFromTheSystem) {
    TempDir t;
    const std::string pkg = t / "pkg";
    ElfSpec main;
    main.needed = {"libwine.so.1", "libc.so.6", "libm.so.6"};
    main.versions = {{"libc.so.6", {"GLIBC_2.2.5", "GLIBC_2.17"}}};
    ElfSpec wine;
    // The file is called libwine.so.1.0, but the main program asks for libwine.so.1. Only the
    // soname shows that the package ships this library itself.
    wine.soname = "libwine.so.1";
    wine.needed = {"libc.so.6", "libdl.so.2"};
    wine.versions = {{"libc.so.6", {"GLIBC_2.9", "GLIBC_2.28", "GLIBC_PRIVATE"}}};
    ElfSpec plugin;  // shipped under its file name only, as dlopen finds it
    // A 32-bit file counts like the others. Its need of 2.28 equals that of libwine, so the check
    // of glibcFile also settles which file is named in a tie.
    plugin.wide = false;
    plugin.needed = {"libc.so.6"};
    plugin.versions = {{"libc.so.6", {"GLIBC_2.28"}}};
    writeFile(pkg + "/VarnokQX3/varnok-update", buildElf(main));
    writeFile(pkg + "/VarnokQX3/wine/lib/libwine.so.1.0", buildElf(wine));
    writeFile(pkg + "/VarnokQX3/wine/lib/wine/a.so", buildElf(plugin));
    writeFile(pkg + "/VarnokQX3/README.txt", "read me");
    writeFile(pkg + "/VarnokQX3/VarnokQX3.sh", "#!/bin/sh\n");
    // A link is not followed: the file it points at is no part of the package.
    ElfSpec outside;
    outside.needed = {"libfar.so.9"};
    outside.versions = {{"libc.so.6", {"GLIBC_2.99"}}};
    writeFile(t / "outside.so", buildElf(outside));
    fs::create_symlink(t / "outside.so", pkg + "/VarnokQX3/wine/lib/libfar.so.9");

    auto n = scanPackageNeeds(pkg);
    ASSERT_TRUE(n) << n.error().msg;
    // The highest need comes from 2.2.5, 2.17, 2.9 and 2.28 across three files; GLIBC_PRIVATE
    // carries no number, and 2.99 lies behind the link.
    EXPECT_EQ(n->glibc, "2.28");
    EXPECT_EQ(n->glibcFile, "VarnokQX3/wine/lib/libwine.so.1.0");
    // Sorted and without repeats, although three files need libc.so.6. libwine.so.1 is absent
    // because the package brings it along.
    EXPECT_EQ(n->libraries, (std::vector<std::string>{"libc.so.6", "libdl.so.2", "libm.so.6"}));
    std::set<std::string> elf;
    for (const auto& [rel, needs] : n->files) elf.insert(rel);
    EXPECT_EQ(elf, (std::set<std::string>{"VarnokQX3/varnok-update", "VarnokQX3/wine/lib/libwine.so.1.0",
                                          "VarnokQX3/wine/lib/wine/a.so"}));

    // One damaged ELF file anywhere makes the folder unreadable, named by its path inside.
    ElfSpec broken = wine;
    broken.spoil = [](std::string& b, const ElfLayout&) { b[4] = 9; };
    writeFile(pkg + "/VarnokQX3/wine/lib/wine/z.so", buildElf(broken));
    // The folder is the one that was just read without error, so the added z.so alone causes the
    // refusal.
    n = scanPackageNeeds(pkg);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().msg, "VarnokQX3/wine/lib/wine/z.so: not a readable ELF file: unknown ELF class 9");
}

}  // namespace
}  // namespace varnok::publish
