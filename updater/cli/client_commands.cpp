#include "updater/cli/client_commands.h"

namespace varnok {

bool isClientCommand(const std::string& word) {
    return word == "status" || word == "verify" || word == "update" || word == "prepare";
}

void runClientCommand(const std::string& word, const ClientOptions&, Reporter& reporter) {
    // The update engine is not part of this build yet.
    reporter.fail(UpdErr{Kind::other, "Befehl " + word + " ist in diesem Build noch nicht verfügbar"});
}

}  // namespace varnok
