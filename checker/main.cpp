// The checker's driver: runs every step of the check in its fixed order and turns the worst
// problem seen into the exit status.
#include "main.h"

#include "freemap.h"
#include "hostsupport.h"
#include "inode.h"
#include "ochre.h"
#include "pass1.h"
#include "pass2.h"
#include "progress.h"
#include "sb.h"
#include "utils.h"

#include <cstdio>
#include <err.h>

namespace {

int badness = EXIT_CLEAN;

// Each header is flushed so that a reader of both streams together sees it before the
// reports of its phase. Output that cannot be written stops the check between two phases,
// where every record written so far is whole, rather than going on unseen.
void phaseheader(const char *text) {
    if (puts(text) == EOF || fflush(stdout) == EOF) {
        err(EXIT_FATAL, "standard output");
    }
}

} // namespace

void setbadness(int level) {
    if (level > badness) {
        badness = level;
    }
}

int ochreck_main(int argc, char **argv) {
    hostcompat_init(argc, argv);
    if (argc != 2) {
        errx(EXIT_USAGE, "Usage: ochreck device/diskfile");
    }
    opendisk(argv[1]);
    ochre_setup();
    sb_load();
    sb_check();
    progress_phase(1, progress_active() ? progress_bitmapused() : 0);
    freemap_setup();
    phaseheader("Phase 1 -- check blocks and sizes");
    pass1();
    freemap_check();
    phaseheader("Phase 2 -- check directory tree");
    progress_phase(2, pass1_founddirs());
    inode_sorttable();
    pass2();
    phaseheader("Phase 3 -- check reference counts");
    progress_phase(3, inode_count());
    inode_adjust_filelinks();
    closedisk();

    warnx("%lu blocks used (of %lu); %lu directories; %lu files",
          static_cast<unsigned long>(freemap_blocksused()),
          static_cast<unsigned long>(sb_totalblocks()),
          static_cast<unsigned long>(pass1_founddirs()),
          static_cast<unsigned long>(pass1_foundfiles()));

    switch (badness) {
    case EXIT_CLEAN:
        return EXIT_CLEAN;
    case EXIT_RECOV:
        warnx("Caution - filesystem modified. Run again for luck.");
        return EXIT_RECOV;
    case EXIT_UNRECOV:
        warnx("WARNING - unrecoverable errors. Maybe try again?");
        return EXIT_UNRECOV;
    default:
        OCHRE_ASSERT(!"repair level out of range");
    }
    return EXIT_FATAL;
}
