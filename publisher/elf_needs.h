// What the programs and libraries of a Linux package ask of the system that loads them: the
// shared libraries by soname and the symbol versions (GLIBC_2.34, GLIBCXX_3.4.29) they were
// linked against. Read the way the dynamic loader reads them (program headers, dynamic
// segment), from bytes nobody vouches for: every offset is checked before it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace varnok::publish {

// What one ELF file needs.
struct ElfNeeds {
    std::string soname;                  // DT_SONAME, what others link it by (libraries only)
    std::vector<std::string> libraries;  // DT_NEEDED, in the file's order
    std::vector<std::string> versions;   // needed symbol versions, sorted, each once
};

// Random access to a file of known size; read fills out completely or returns false.
struct ByteSource {
    uint64_t size = 0;
    std::function<bool(uint64_t offset, std::span<char> out)> read;
};

// Nothing for a file that does not start like an ELF file; an error saying what is wrong for
// one that does but cannot be read through.
Result<std::optional<ElfNeeds>> readElfNeeds(const ByteSource& src);
Result<std::optional<ElfNeeds>> readElfNeeds(std::string_view bytes);
// The same for a regular file (a link in its place is refused).
Result<std::optional<ElfNeeds>> readElfFileNeeds(const std::string& path);

// The glibc release a version name stands for ("GLIBC_2.34" -> "2.34"); nothing for other
// names (GLIBCXX_3.4.29, GLIBC_PRIVATE).
std::optional<std::string> glibcOf(std::string_view versionName);

// Every ELF file below a package folder.
struct PackageNeeds {
    std::map<std::string, ElfNeeds> files;  // path inside the folder -> needs
    std::string glibc;                      // the highest glibc any file needs, empty for none
    std::string glibcFile;                  // the first file (by path) that needs it
    std::vector<std::string> libraries;     // sonames from the system: needed, not shipped
};

// Walks dir without following links.
Result<PackageNeeds> scanPackageNeeds(const std::string& dir);

// The same for the files of an xz-compressed tar archive, unpacked into a private scratch
// folder that is removed again. Nothing when the file is no xz stream at all.
Result<std::optional<PackageNeeds>> archiveNeeds(const std::string& archive);

}  // namespace varnok::publish
