// The checker's driver: runs every step of the check in its fixed order and turns the worst
// problem seen into the exit status.
#include "main.h"

#include "cli.h"
#include "freemap.h"
#include "hostsupport.h"
#include "inode.h"
#include "ochre.h"
#include "pass1.h"
#include "pass2.h"
#include "progress.h"
#include "report.h"
#include "sb.h"
#include "stdfds.h"
#include "utils.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {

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
        report_stop<Problem::STDOUT_LOST>(strerror(errno));
    }
}

// Steps 3 to 13: from opening the image to closing it.
void runphases(std::unique_ptr<ochre::BlockDev> dev, const char *program) {
    ochre::hostsupport_usedisk(std::move(dev), program);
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
}

constexpr const char HELP[] =
    "Usage: ochreck DEVICE-OR-IMAGE\n"
    "Checks the ochre volume in DEVICE-OR-IMAGE and repairs in place whatever it can.\n"
    "\n"
    "Phase headers go to standard output; every problem, the summary and the verdict\n"
    "to standard error.\n"
    "\n"
    "  --help     show this help (as the only argument)\n"
    "  --version  show the version (as the only argument)\n"
    "\n"
    "Exit status: 0 clean; 1 repaired; 2 problems left; 3 check stopped; 4 usage.\n";

} // namespace

void ochreck_reset() {
    report_reset();
    utils_reset();
    ochre_reset();
    sb_reset();
    freemap_reset();
    inode_reset();
    pass1_reset();
    diskisopen = false;
}

int ochreck_check(std::unique_ptr<ochre::BlockDev> dev, const CheckHooks &hooks) {
    ochreck_reset();
    report_setprogram(hooks.program);
    report_setflush(flushwritten);
    report_setend(hooks.end);
    progress_setsink(hooks.progress);
    // Allocations of the standard library run out of memory the same way as domalloc's.
    std::set_new_handler(outofmemory);
    runphases(std::move(dev), hooks.program);

    report<Problem::SUMMARY>(static_cast<unsigned long>(freemap_blocksused()),
                             static_cast<unsigned long>(sb_totalblocks()),
                             static_cast<unsigned long>(pass1_founddirs()),
                             static_cast<unsigned long>(pass1_foundfiles()));
    int worst = report_worst();
    switch (worst) {
    case EXIT_CLEAN:
        break;
    case EXIT_RECOV:
        report<Problem::VERDICT_REPAIRED>();
        break;
    case EXIT_UNRECOV:
        report<Problem::VERDICT_UNREPAIRED>();
        break;
    default:
        OCHRE_ASSERT(!"repair level out of range");
    }
    report_setflush(nullptr);
    report_setend(nullptr);
    progress_setsink(nullptr);
    return worst;
}

void ochreck_openfailed(const ochre::Status &st, const CheckHooks &hooks) {
    fprintf(stderr, "%s: %s\n", hooks.program, st.message.c_str());
    if (hooks.end) {
        hooks.end(EXIT_FATAL);
    }
    exit(EXIT_FATAL);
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
    CheckHooks hooks;
    hooks.program = program_invocation_short_name;
    report_setprogram(hooks.program);
    // Only as the sole argument: any other command line names an image.
    if (ochre::cli_soleoption(argc, argv, "--help")) {
        fputs(HELP, stdout);
        return ochre::cli_finish(hooks.program, EXIT_FATAL);
    }
    if (ochre::cli_soleoption(argc, argv, "--version")) {
        return ochre::cli_version(hooks.program, EXIT_FATAL);
    }
    if (argc != 2) {
        report<Problem::USAGE>();
        return EXIT_USAGE;
    }
    std::unique_ptr<ochre::BlockDev> dev;
    ochre::Status st = ochre::blockdev_open(argv[1], ochre::DevAccess::ReadWrite, &dev);
    if (st.ok()) {
        st = ochre::blockdev_wrapfaults(&dev);
    }
    if (!st.ok()) {
        ochreck_openfailed(st, hooks);
    }
    return ochreck_check(std::move(dev), hooks);
}
