// What the fuzz targets share: a property check that ends the run as a finding, and a scratch
// folder for the readers that take their input from a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::fuzz {

// Ends the process when a property does not hold; libFuzzer keeps the input as a crash.
void require(bool holds, std::string_view property, std::source_location at = std::source_location::current());

// A folder of this process under $TMPDIR (or /tmp), made on first use and removed at exit.
const std::string& scratchDir();

// Replaces the content of a file of the scratch folder. Not flushed: it only has to outlive
// the read that follows.
void putFile(const std::string& path, std::string_view bytes);

// The fuzz input as text.
inline std::string_view text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Up to max lines of the input (the last one without its newline): the texts a target compares.
std::vector<std::string_view> firstLines(std::string_view s, size_t max);

// A path element that is "", "." or ".." (what a joined path must never contain).
bool hasDotElement(std::string_view path);

}  // namespace varnok::fuzz
