#include <string>
#include <vector>

#include "dispatch.h"

// The one place the process ends: every command returns its exit status here.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return varnok::dispatch(args);
}
