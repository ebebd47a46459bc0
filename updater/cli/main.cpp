#include <string>
#include <vector>

#include "dispatch.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return varnok::dispatch(args);
}
