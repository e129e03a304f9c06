// ochre-undo: puts back the blocks that a repair with fsck.ochre -z saved.
#include "blockdev.h"
#include "cli.h"
#include "stdfds.h"
#include "undolog.h"

#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>
#include <unistd.h>

namespace {

constexpr int UNDO_DONE = 0;
constexpr int UNDO_REFUSED = 1;
constexpr int UNDO_ERROR = 8;
constexpr int UNDO_USAGE = 16;

constexpr const char *PROGRAM = "ochre-undo";
const char USAGE[] = "Usage: ochre-undo [-f] UNDOFILE DEVICE\n";

// The text goes through "%s" because it can quote the user's option, where a '%' must not act as a
// format.
[[noreturn]] void usageerror(const char *problem) {
    exit(ochre::cli_usageerror(PROGRAM, PROGRAM, UNDO_USAGE, "%s", problem));
}

// exit() does not unwind main, so the destructors of its locals, the open device among them, do
// not run.
[[noreturn]] void fail(const std::string &message) {
    fprintf(stderr, "%s: %s\n", PROGRAM, message.c_str());
    exit(UNDO_ERROR);
}

void help() {
    printf("%s", USAGE);
    printf("Restores every block of DEVICE that the fsck.ochre -z run which wrote UNDOFILE\n"
           "changed, so that DEVICE holds what it held before that repair. An undo file of\n"
           "an interrupted run restores as well.\n"
           "\n"
           "  -f             restore even when DEVICE is not the image the undo file belongs\n"
           "                 to, or was changed after the repair\n"
           "  -V, --version  show the version\n"
           "      --help     show this help\n"
           "\n"
           "Exit status: 0 restored (or nothing to restore); 1 refused: another or a changed\n"
           "image; 8 operational error, or an undo file that is damaged, cut off after its\n"
           "run ended, or not a regular file; 16 usage.\n");
}

} // namespace

int main(int argc, char **argv) {
    if (!ochre::stdfds_ensure()) {
        _exit(UNDO_ERROR);
    }
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    bool force = false;
    int c;
    // Silences getopt's own message, leaving usageerror's as the one report.
    opterr = 0;
    // The leading '+' ends option parsing at the first operand. With "UNDOFILE DEVICE -f", optind
    // stays 1 of argc 4, so three operands remain and the usage error follows.
    while ((c = getopt_long(argc, argv, "+fV", longopts, nullptr)) != -1) {
        switch (c) {
        case 'f':
            force = true;
            break;
        case 'V':
            return ochre::cli_version(PROGRAM, UNDO_ERROR);
        case 'h':
            help();
            return ochre::cli_finish(PROGRAM, UNDO_ERROR);
        default:
            usageerror(("unknown option '" + ochre::cli_badoption(argv, c) + "'").c_str());
        }
    }
    if (argc - optind != 2) {
        usageerror("an undo file and a device are needed");
    }
    const char *undofile = argv[optind];
    const char *device = argv[optind + 1];

    ochre::UndoLog log;
    // The log is read before the device is opened for writing, so an undo file that cannot be read
    // ends the run with the device unopened.
    ochre::Status st = ochre::undolog_read(undofile, &log);
    if (!st.ok()) {
        fail(st.message);
    }
    std::unique_ptr<ochre::BlockDev> dev;
    st = ochre::blockdev_open(device, ochre::DevAccess::ReadWrite, &dev);
    if (!st.ok()) {
        fail(st.message);
    }
    std::string why;
    bool restored = false;
    // Two answers come back: whether the device fits the log, and whether it already holds the old
    // contents. The second counts only together with the first. With -f, a device that does not
    // fit is written whatever restored says, while one that fits and is already restored is left
    // alone.
    bool matches = ochre::undolog_matches(log, *dev, &why, &restored);
    if (!matches && !force) {
        fprintf(stderr, "%s: %s; nothing restored (-f restores anyway)\n", PROGRAM, why.c_str());
        return UNDO_REFUSED;
    }
    if (matches && restored) {
        printf("%s: nothing to restore: it holds what it held before the repair\n", device);
    } else {
        st = ochre::undolog_restore(log, *dev);
        if (!st.ok()) {
            fail(st.message);
        }
        // Without the end of the run in its header, a log cut off reads as an interrupted one.
        const char *from = "";
        // A complete log adds no note. An incomplete one whose header can record the end of a run
        // was surely interrupted; without that record, a cut-off file looks the same, so the
        // message names both.
        if (!log.complete) {
            from = log.endrecorded ? " (from an interrupted run)"
                                   : " (from an interrupted run, or an undo file cut off)";
        }
        printf("%s: %zu blocks restored%s\n", device, log.blocks.size(), from);
    }
    // Closed explicitly so that an error here still reaches the exit status. The count of restored
    // blocks may then be printed although the status is 8.
    st = dev->close();
    if (!st.ok()) {
        fail(st.message);
    }
    // Output that cannot be written also gives 8, even though the blocks are already restored and
    // the device closed by now.
    return fflush(stdout) == 0 ? UNDO_DONE : UNDO_ERROR;
}
