// mksample PATH: writes the damaged sample volume that the README's first command checks.
#include <cstdio>
#include <exception>

#include "kit_sample.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: mksample PATH\n");
        return 1;
    }
    try {
        kit::make_sample(argv[1]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mksample: %s\n", e.what());
        return 1;
    }
    return 0;
}
