// The disk poisoner: overwrites every block of an image with the fill byte.
#include "cli.h"
#include "hostsupport.h"
#include "stdfds.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <unistd.h>

namespace {

constexpr unsigned char FILLBYTE = 0xA9;
constexpr unsigned BLOCKSIZE = 512;

constexpr const char *PROG = "taintvol";
constexpr const char HELP[] =
    "Usage: taintvol DISK-IMAGE\n"
    "Overwrites every 512-byte block of DISK-IMAGE with the byte 0xA9.\n"
    "\n"
    "  --help     show this help (as the only argument)\n"
    "  --version  show the version (as the only argument)\n"
    "\n"
    "Exit status: 0 done; 1 usage; 3 the image could not be opened, written or flushed.\n";

void poison(const char *path) {
    unsigned char buf[BLOCKSIZE];
    memset(buf, FILLBYTE, sizeof buf);
    // Block numbers are 32 bits wide: an image with more blocks could only be poisoned in
    // part, and a partly poisoned image looks done. Refuse it before anything is written.
    uint64_t whole = diskimageblocks();
    if (whole > UINT32_MAX) {
        errx(HOSTSUPPORT_FATAL,
             "%s: image has %llu blocks, more than the %u a block number can reach; nothing "
             "was written",
             path, static_cast<unsigned long long>(whole), UINT32_MAX);
    }
    uint32_t n = diskblocks();
    for (uint32_t block = 0; block < n; block++) {
        diskwrite(buf, block);
    }
}

} // namespace

int main(int argc, char **argv) {
    // Without descriptors 0 to 2 the image would be opened as one of them and receive the
    // program's own messages.
    if (!ochre::stdfds_ensure()) {
        _exit(HOSTSUPPORT_FATAL);
    }
    if (ochre::cli_soleoption(argc, argv, "--help")) {
        fputs(HELP, stdout);
        return ochre::cli_finish(PROG, HOSTSUPPORT_FATAL);
    }
    if (ochre::cli_soleoption(argc, argv, "--version")) {
        return ochre::cli_version(PROG, HOSTSUPPORT_FATAL);
    }
    if (argc != 2) {
        errx(1, "Usage: %s disk-image", argc > 0 ? argv[0] : "taintvol");
    }
    opendisk(argv[1]);
    poison(argv[1]);
    closedisk();
    return 0;
}
