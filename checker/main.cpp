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
#include "stdfds.h"
#include "utils.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <new>
#include <unistd.h>

namespace {

int badness = EXIT_CLEAN;
bool diskisopen;

// A fatal stop after blocks were written makes them durable first, as closedisk does at
// the end of a complete run.
void flushwritten() {
    if (diskisopen && ochre_anywritten()) {
        diskisopen = false;
        closedisk();
    }
}

// Each header is flushed so that a reader of both streams together sees it before the
// reports of its phase. Output that cannot be written stops the check between two phases,
// where every record written so far is whole, rather than going on unseen.
void phaseheader(const char *text) {
    if (puts(text) == EOF || fflush(stdout) == EOF) {
        fatal(EXIT_FATAL, "standard output: %s", strerror(errno));
    }
}

} // namespace

void setbadness(int level) {
    if (level > badness) {
        badness = level;
    }
}

int ochreck_main(int argc, char **argv) {
    // Before anything is opened: a closed standard descriptor would otherwise become the
    // image, and the checker's own lines would be written into the volume.
    if (!ochre::stdfds_ensure()) {
        _exit(EXIT_FATAL);
    }
    // A reader that went away (`ochreck IMAGE | head`) is lost output, which stops the check
    // with a status of its own, not a signal in the middle of a repair.
    signal(SIGPIPE, SIG_IGN);
    hostcompat_init(argc, argv);
    if (argc != 2) {
        errx(EXIT_USAGE, "Usage: ochreck device/diskfile");
    }
    setfatalflush(flushwritten);
    // Allocations of the standard library run out of memory the same way as domalloc's.
    std::set_new_handler(outofmemory);
    opendisk(argv[1]);
    diskisopen = true;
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
    diskisopen = false;
    closedisk();

    report(Level::Warning, "%lu blocks used (of %lu); %lu directories; %lu files",
           static_cast<unsigned long>(freemap_blocksused()),
           static_cast<unsigned long>(sb_totalblocks()),
           static_cast<unsigned long>(pass1_founddirs()),
           static_cast<unsigned long>(pass1_foundfiles()));

    switch (badness) {
    case EXIT_CLEAN:
        return EXIT_CLEAN;
    case EXIT_RECOV:
        report(Level::Warning, "Caution - filesystem modified. Run again for luck.");
        return EXIT_RECOV;
    case EXIT_UNRECOV:
        report(Level::Warning, "WARNING - unrecoverable errors. Maybe try again?");
        return EXIT_UNRECOV;
    default:
        OCHRE_ASSERT(!"repair level out of range");
    }
    return EXIT_FATAL;
}
