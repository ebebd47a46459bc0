// The four commands that work on one client folder: status, verify, update, prepare.
#pragma once

#include <memory>
#include <string>

#include "command.h"
#include "common/error.h"
#include "engine/engine.h"
#include "feed/feed.h"
#include "report/output.h"

namespace varnok {

struct ClientOptions {
    std::string root;
    bool json = false;
    bool zenity = false;
    std::string lang;
    std::string feed;
};

// One client command's run: what the common start opened for the command itself.
struct ClientRun {
    ClientRun(std::string commandWord, const ClientOptions& options, Reporter& out)
        : word(std::move(commandWord)), opts(options), reporter(out) {}
    ClientRun(const ClientRun&) = delete;
    ClientRun& operator=(const ClientRun&) = delete;

    std::string word;
    const ClientOptions& opts;
    Reporter& reporter;
    RunningProbe probe;
    bool running = false;  // the probe's answer at the start
    std::unique_ptr<HttpFeed> feed;
    std::unique_ptr<Engine> engine;  // holds the updater lock until the run ends
};

// The common start: asks the running-client probe, creates the client folder for a command
// that changes it, opens the feed and the engine (read-only while a client runs) with its
// progress going to the reporter.
Status openClient(ClientRun& run, bool changes);

Outcome clientStatus(ClientRun& run);
Outcome clientVerify(ClientRun& run);
Outcome clientUpdate(ClientRun& run);  // update and prepare

// Writes config/locale.cfg of a new install: the code and a line feed ("en" for a code that is
// not a catalogue language). Anything already at that path is left alone.
Status seedLanguage(const std::string& root, const std::string& code);

}  // namespace varnok
