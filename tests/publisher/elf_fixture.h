// Small ELF files made to order: one loadable segment over the whole file (file offsets equal
// addresses), a dynamic segment, its string table and a version-needs table. Enough for the
// dynamic loader's view of what a file needs, in either class and byte order; spoil may damage
// the result at the offsets the layout names. And what binutils reads from a real file, to compare
// with.
#pragma once

#include <cstdint>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/subprocess.h"
#include "trust/xplat.h"

namespace varnok::testing {

struct ElfLayout {
    size_t phdrs = 0, strtab = 0, strsz = 0, verneed = 0, dynamic = 0;
    size_t phentsize = 0, dynentsize = 0;
    bool wide = true, big = false;
};

struct ElfSpec {
    bool wide = true;  // ELFCLASS64, else 32
    bool big = false;  // big-endian
    std::vector<std::string> needed;
    std::string soname;
    std::vector<std::pair<std::string, std::vector<std::string>>> versions;  // library -> versions
    bool dynamic = true;  // false: a statically linked program (no dynamic segment)
    std::function<void(std::string& bytes, const ElfLayout& at)> spoil;
};

// Writes an n-byte number at pos in the file's byte order.
inline void putWord(std::string& b, size_t pos, uint64_t v, size_t n, bool big) {
    if (b.size() < pos + n) b.resize(pos + n, '\0');
    for (size_t i = 0; i < n; ++i) {
        const auto byte = static_cast<char>(static_cast<unsigned char>((v >> (8 * i)) & 0xff));
        b[big ? pos + n - 1 - i : pos + i] = byte;
    }
}

inline std::string buildElf(const ElfSpec& s) {
    ElfLayout at;
    at.wide = s.wide;
    at.big = s.big;
    const size_t ehsize = s.wide ? 64 : 52;
    at.phentsize = s.wide ? 56 : 32;
    at.dynentsize = s.wide ? 16 : 8;
    at.phdrs = ehsize;
    const size_t phnum = s.dynamic ? 2 : 1;

    std::string strings(1, '\0');
    const auto intern = [&](const std::string& t) {
        const size_t off = strings.size();
        strings += t + '\0';
        return off;
    };
    std::vector<size_t> neededOff;
    for (const auto& n : s.needed) neededOff.push_back(intern(n));
    const size_t sonameOff = s.soname.empty() ? 0 : intern(s.soname);
    std::vector<std::pair<size_t, std::vector<size_t>>> verOff;
    for (const auto& [lib, names] : s.versions) {
        verOff.push_back({intern(lib), {}});
        for (const auto& n : names) verOff.back().second.push_back(intern(n));
    }

    std::string b(ehsize + phnum * at.phentsize, '\0');
    at.strtab = b.size();
    at.strsz = strings.size();
    b += strings;
    while (b.size() % 8) b += '\0';
    at.verneed = b.size();
    for (size_t i = 0; i < verOff.size(); ++i) {
        const size_t rec = b.size();
        const size_t cnt = verOff[i].second.size();
        putWord(b, rec, 1, 2, s.big);
        putWord(b, rec + 2, cnt, 2, s.big);
        putWord(b, rec + 4, verOff[i].first, 4, s.big);
        putWord(b, rec + 8, 16, 4, s.big);
        putWord(b, rec + 12, i + 1 < verOff.size() ? 16 + 16 * cnt : 0, 4, s.big);
        for (size_t k = 0; k < cnt; ++k) {
            const size_t aux = rec + 16 + 16 * k;
            putWord(b, aux + 6, k + 2, 2, s.big);
            putWord(b, aux + 8, verOff[i].second[k], 4, s.big);
            putWord(b, aux + 12, k + 1 < cnt ? 16 : 0, 4, s.big);
        }
    }
    at.dynamic = b.size();
    std::vector<std::pair<uint64_t, uint64_t>> dyn;
    for (const size_t n : neededOff) dyn.push_back({1, n});
    if (!s.soname.empty()) dyn.push_back({14, sonameOff});
    dyn.push_back({5, at.strtab});
    dyn.push_back({10, strings.size()});
    if (!verOff.empty()) {
        dyn.push_back({0x6ffffffe, at.verneed});
        dyn.push_back({0x6fffffff, verOff.size()});
    }
    dyn.push_back({0, 0});
    const size_t half = at.dynentsize / 2;
    for (const auto& [tag, val] : dyn) {
        const size_t e = b.size();
        putWord(b, e, tag, half, s.big);
        putWord(b, e + half, val, half, s.big);
    }
    const size_t dynSize = b.size() - at.dynamic;

    b.replace(0, 4, "\x7f" "ELF");
    b[4] = s.wide ? 2 : 1;
    b[5] = s.big ? 2 : 1;
    b[6] = 1;
    putWord(b, 16, 3, 2, s.big);   // a shared object
    putWord(b, 18, 62, 2, s.big);  // x86-64, as good as any
    putWord(b, 20, 1, 4, s.big);
    putWord(b, s.wide ? 32 : 28, ehsize, s.wide ? 8 : 4, s.big);
    putWord(b, s.wide ? 52 : 40, ehsize, 2, s.big);
    putWord(b, s.wide ? 54 : 42, at.phentsize, 2, s.big);
    putWord(b, s.wide ? 56 : 44, phnum, 2, s.big);
    const auto phdr = [&](size_t i, uint32_t type, uint64_t off, uint64_t size) {
        const size_t p = at.phdrs + i * at.phentsize;
        putWord(b, p, type, 4, s.big);
        if (s.wide) {
            putWord(b, p + 8, off, 8, s.big);
            putWord(b, p + 16, off, 8, s.big);
            putWord(b, p + 32, size, 8, s.big);
            putWord(b, p + 40, size, 8, s.big);
        } else {
            putWord(b, p + 4, off, 4, s.big);
            putWord(b, p + 8, off, 4, s.big);
            putWord(b, p + 16, size, 4, s.big);
            putWord(b, p + 20, size, 4, s.big);
        }
    };
    phdr(0, 1, 0, b.size());
    if (s.dynamic) phdr(1, 2, at.dynamic, dynSize);
    if (s.spoil) s.spoil(b, at);
    return b;
}

// What binutils reads from the real programs and libraries: the highest GLIBC_ version of
// objdump -T, the NEEDED and SONAME entries of objdump -p.
struct Binutils {
    std::string glibc;
    std::vector<std::string> needed;
    std::string soname;
};

inline Binutils binutilsView(const std::string& path) {
    Binutils b;
    const RunResult t = runProgram({"objdump", "-T", path});
    if (!t.ok()) throw std::runtime_error("objdump -T " + path + ": " + t.error);
    static const std::regex ver(R"(\bGLIBC_([0-9]+(\.[0-9]+)*))");
    for (std::sregex_iterator it(t.out.begin(), t.out.end(), ver), end; it != end; ++it) {
        const std::string v = (*it)[1];
        if (b.glibc.empty() || cmpVersion(v, b.glibc) > 0) b.glibc = v;
    }
    const RunResult p = runProgram({"objdump", "-p", path});
    if (!p.ok()) throw std::runtime_error("objdump -p " + path + ": " + p.error);
    static const std::regex entry(R"(^\s+(NEEDED|SONAME)\s+(\S+)$)", std::regex::multiline);
    for (std::sregex_iterator it(p.out.begin(), p.out.end(), entry), end; it != end; ++it) {
        if ((*it)[1] == "NEEDED") b.needed.push_back((*it)[2]);
        else b.soname = (*it)[2];
    }
    return b;
}

}  // namespace varnok::testing
