// varnok-publish: the publisher's tool. Builds a feed (release files, signed manifest, packages,
// signed package directory) that varnok-update accepts, and refuses what it would refuse.
#include <span>
#include <string>
#include <vector>

#include "common/command_table.h"
#include "publish.h"

namespace {

using varnok::CommandRow;
using Handler = int (*)(const std::vector<std::string>& args);
using Row = CommandRow<Handler>;

// Declared ahead because the table needs its address, while its body needs usage(), which reads
// the table.
int help(const std::vector<std::string>& args);

// Both the dispatch in main and the usage text come from this table, so a new command needs only a
// row here. The help spellings share one handler and carry no text of their own.
constexpr Row kCommands[] = {
    {"sign",
     "  sign --kind release|xplat --key KEY.pem DOC.json OUT.bundle\n"
     "      wrap and sign a JSON document",
     varnok::publish::cmdSign},
    {"release",
     "  release --key KEY.pem --serial N --client DIR --out FEED [--min-patcher V]\n"
     "          [--published DATE] [--exclude PATTERN]...\n"
     "      publish a client folder as release N of FEED",
     varnok::publish::cmdRelease},
    {"xplat",
     "  xplat --key KEY.pem --serial N --min-xplat V --package PLATFORM=FILE:VERSION:MINSYSTEM...\n"
     "        --out FEED [--published DATE]\n"
     "      publish packages and the package directory of FEED",
     varnok::publish::cmdXplat},
    {"inspect",
     "  inspect [--pubkey PUB.pem] FILE.bundle\n"
     "      verify a bundle (default: the key built into this program) and print its document",
     varnok::publish::cmdInspect},
    {"needs",
     "  needs PACKAGE-FOLDER|PACKAGE.tar.xz\n"
     "      print the glibc and the system libraries the Linux package's programs need",
     varnok::publish::cmdNeeds},
    {"help", "", help},
    {"-h", "", help},
    {"--help", "", help},
    {"-help", "", help},
};

std::string usage() {
    return "usage: varnok-publish <command> [options]\n"
           "\n"
           "commands:\n" +
           varnok::usageLines(std::span<const Row>(kCommands)) +
           "\n"
           "KEY.pem is an unencrypted RSA-3072 private key in PEM form; \"-\" reads it from standard input.\n";
}

// Help that was asked for goes to stdout with status 0; main sends the same text to stderr with
// status 2 when the command is missing or unknown.
int help(const std::vector<std::string>&) {
    varnok::publish::say(usage());
    return 0;
}

}  // namespace

// The one place the process ends: every command returns its exit status here.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        varnok::publish::note(usage());
        return 2;
    }
    // A copy, not a reference, because the erase below shifts the elements.
    const std::string cmd = args.front();
    // Handlers expect only what follows the command word: "inspect a.bundle" calls cmdInspect with
    // just "a.bundle".
    args.erase(args.begin());
    // The handler's return value becomes the exit status of the process; a null row falls through
    // to the unknown-command message.
    if (const Row* row = varnok::findCommand(std::span<const Row>(kCommands), cmd)) return row->run(args);
    varnok::publish::note("varnok-publish: unknown command \"" + cmd + "\"\n");
    varnok::publish::note(usage());
    return 2;
}
