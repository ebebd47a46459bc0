// The four commands that work on one client folder: status, verify, update, prepare.
#pragma once

#include <string>

#include "updater/report/output.h"

namespace varnok {

struct ClientOptions {
    std::string root;
    bool json = false;
    bool zenity = false;
    std::string lang;
    std::string feed;
};

bool isClientCommand(const std::string& word);

// Runs the command; returns on success, ends the process through reporter.fail otherwise.
void runClientCommand(const std::string& word, const ClientOptions& opts, Reporter& reporter);

}  // namespace varnok
