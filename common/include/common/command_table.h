// A program's commands as one table: a row names the command word, its lines in the usage text
// and its handler. Handlers return a status to the program's main, which alone ends the process.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace varnok {

template <class Handler>
struct CommandRow {
    std::string_view word;   // empty: a heading of the usage text, never a command
    std::string_view usage;  // the row's usage lines without the last line feed; empty: not listed
    Handler run;
};

template <class Handler>
const CommandRow<Handler>* findCommand(std::span<const CommandRow<Handler>> rows, std::string_view word) {
    for (const auto& row : rows) {
        if (!row.word.empty() && row.word == word) return &row;
    }
    return nullptr;
}

// The usage lines of the rows in table order, each ended by a line feed.
template <class Handler>
std::string usageLines(std::span<const CommandRow<Handler>> rows) {
    std::string text;
    for (const auto& row : rows) {
        if (row.usage.empty()) continue;
        text += row.usage;
        text += '\n';
    }
    return text;
}

}  // namespace varnok
