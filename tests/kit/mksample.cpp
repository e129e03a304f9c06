// mksample PATH: writes the damaged sample volume that the README's first command checks,
// and lists on standard output the damage planted in it.
#include <cstdio>
#include <exception>
#include <string>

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
    std::printf("Damage planted in %s:\n", argv[1]);
    for (const std::string &what : kit::sample_damage_list()) {
        std::printf("  - %s\n", what.c_str());
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("mksample: standard output");
        return 1;
    }
    return 0;
}
