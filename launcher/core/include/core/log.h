// The launcher's log: one append-only text file, launcher.log in the logs folder, shared by every
// thread of the launcher and by the swap helper process.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "fs/unique_fd.h"

namespace varnok::launcher {

// A new empty file put in place of logsDir/name, whatever was there: a link at that name is
// replaced, never followed, so its target stays as it was. Not open when it cannot be made.
UniqueFd freshLogFile(const std::string& logsDir, const std::string& name);

// logsDir/name opened for appending, created when missing; a link, FIFO or device at that name
// is replaced by a fresh file rather than written through or waited on. Not open when it cannot
// be opened.
UniqueFd appendLogFile(const std::string& logsDir, const std::string& name);

class Log {
public:
    explicit Log(std::string logsDir);

    // Appends "<time> <message>\n". Never fails visibly: an entry that cannot be written is lost.
    void operator()(std::string_view message) const;

    const std::string& path() const { return path_; }

    // "2025-03-09 14:05:07 +0000" for t, in UTC.
    static std::string stamp(std::time_t t);

private:
    std::string dir_;
    std::string path_;
};

}  // namespace varnok::launcher
