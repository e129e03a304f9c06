// The disk poisoner: overwrites every block of an image with the fill byte.
#include "hostsupport.h"

#include <cstring>
#include <err.h>

namespace {

constexpr unsigned char FILLBYTE = 0xA9;
constexpr unsigned BLOCKSIZE = 512;

void poison() {
    unsigned char buf[BLOCKSIZE];
    memset(buf, FILLBYTE, sizeof buf);
    uint32_t n = diskblocks();
    for (uint32_t block = 0; block < n; block++) {
        diskwrite(buf, block);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        errx(1, "Usage: %s disk-image", argc > 0 ? argv[0] : "taintvol");
    }
    opendisk(argv[1]);
    poison();
    closedisk();
    return 0;
}
