// The four commands that work on one client folder: status, verify, update, prepare.
#pragma once

#include <string>

#include "common/error.h"
#include "report/output.h"

namespace varnok {

struct ClientOptions {
    std::string root;
    bool json = false;
    bool zenity = false;
    std::string lang;
    std::string feed;
};

bool isClientCommand(const std::string& word);

// Writes config/locale.cfg of a new install: the code and a line feed ("en" for a code that is
// not a catalogue language). Anything already at that path is left alone.
Status seedLanguage(const std::string& root, const std::string& code);

// Runs the command; returns on success, ends the process through reporter.fail otherwise.
void runClientCommand(const std::string& word, const ClientOptions& opts, Reporter& reporter);

}  // namespace varnok
