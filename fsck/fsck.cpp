// fsck.ochre: the checker as fsck(8) and boot scripts run it.
//
// The check is ochreck's own, run in a child process through ochreck_check with a device
// stack built here: a read-only image under an in-memory overlay for a dry run (-n), an undo
// log over the read-write image for -z, and always a layer that ends the run at the next
// transfer after SIGINT or SIGTERM. The child's report is byte for byte what ochreck prints;
// the parent turns the child's ending into fsck(8)'s statuses. A child process, rather than
// a hook in the checker, is what catches every way the checker can end: its fatal stops call
// exit() and its invariants abort.
#include "blockdev.h"
#include "cli.h"
#include "freemap.h"
#include "hostsupport.h"
#include "main.h"
#include "pagedbits.h"
#include "progress.h"
#include "stdfds.h"
#include "stopdev.h"
#include "undolog.h"
#include "volume.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// fsck(8)'s exit statuses.
constexpr int FSCK_CLEAN = 0;
constexpr int FSCK_REPAIRED = 1;
constexpr int FSCK_LEFT = 4;
constexpr int FSCK_ERROR = 8;
constexpr int FSCK_USAGE = 16;
constexpr int FSCK_STOPPED = 32;

constexpr const char *PROGRAM = "fsck.ochre";
// The child's status after a stop on request; the checker itself ends with 0 to 4.
constexpr int CHILD_STOPPED = 32;

const char USAGE[] = "Usage: fsck.ochre [-n | -p | -a | -y] [-f] [-C FD] [-z UNDOFILE] DEVICE\n";

bool dryrun;
const char *undopath;
int progressfd = -1;
bool progressbar;
const char *device;

volatile sig_atomic_t stoprequested;
volatile pid_t childpid;

[[noreturn]] void usageerror(const char *problem) {
    exit(ochre::cli_usageerror(PROGRAM, PROGRAM, FSCK_USAGE, "%s", problem));
}

void help() {
    printf("%s", USAGE);
    printf("Checks and repairs the ochre volume on DEVICE (an image file or a block device).\n"
           "\n"
           "  -n           dry run: open the image read-only and report exactly what the\n"
           "               repair would do, keeping its writes in memory\n"
           "  -p, -a, -y   repair automatically (as without an option)\n"
           "  -f           accepted; every check is a full one\n"
           "  -C FD        progress lines \"phase current max device\" on descriptor FD;\n"
           "               -C 0 draws a progress bar on a terminal's standard output\n"
           "  -z UNDOFILE  save every block before the repair first overwrites it, for\n"
           "               ochre-undo (the file must not exist)\n"
           "  -V, --version  show the version\n"
           "      --help     show this help\n"
           "\n"
           "Exit status: 0 clean; 1 repaired; 4 problems left (with -n: problems found);\n"
           "8 operational error; 16 usage; 32 stopped by SIGINT or SIGTERM.\n");
}

// Progress, in the child. Lines are written when the count reaches another thousandth of
// the phase's maximum, so a phase never writes more than about a thousand.
int lastphase;
uint64_t lastmille;
bool bardrawn;
std::string shownname; // the device without control bytes, which would break a line

uint64_t permille(uint64_t current, uint64_t max) {
    return max == 0 ? 1000 : current * 1000 / max;
}

// Writes to a descriptor that may be a closed pipe without being ended by SIGPIPE.
bool writequietly(int fd, const char *data, size_t len) {
    sigset_t pipeset, old;
    sigemptyset(&pipeset);
    sigaddset(&pipeset, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipeset, &old);
    bool ok = true;
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    if (!ok && errno == EPIPE) {
        struct timespec none {};
        sigtimedwait(&pipeset, nullptr, &none);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

bool fresh(int phase, uint64_t current, uint64_t max) {
    uint64_t mille = permille(current, max);
    if (phase == lastphase && mille == lastmille && current != max) {
        return false;
    }
    lastphase = phase;
    lastmille = mille;
    return true;
}

void progresslines(int phase, uint64_t current, uint64_t max) {
    if (progressfd < 0 || !fresh(phase, current, max)) {
        return;
    }
    char line[64];
    int n =
        snprintf(line, sizeof line, "%d %llu %llu ", phase,
                 static_cast<unsigned long long>(current), static_cast<unsigned long long>(max));
    std::string text(line, static_cast<size_t>(n));
    text += shownname;
    text += '\n';
    if (!writequietly(progressfd, text.data(), text.size())) {
        progressfd = -1; // a reader that went away ends the progress, not the check
    }
}

void clearbar() {
    if (bardrawn) {
        bardrawn = false;
        writequietly(STDOUT_FILENO, "\r\033[K", 4);
    }
}

void drawbar(int phase, uint64_t current, uint64_t max) {
    if (!fresh(phase, current, max)) {
        return;
    }
    constexpr int WIDTH = 40;
    uint64_t mille = permille(current, max);
    char bar[WIDTH + 1];
    auto filled = static_cast<int>(mille * WIDTH / 1000);
    for (int i = 0; i < WIDTH; i++) {
        bar[i] = i < filled ? '=' : ' ';
    }
    bar[WIDTH] = '\0';
    char text[128];
    int n = snprintf(text, sizeof text, "\rPhase %d |%s| %3llu.%llu%%\033[K", phase, bar,
                     static_cast<unsigned long long>(mille / 10),
                     static_cast<unsigned long long>(mille % 10));
    bardrawn = writequietly(STDOUT_FILENO, text, static_cast<size_t>(n));
}

// With the bar on the terminal, every line the checker prints on standard output or error
// first takes the bar away, so that reports never share a line with it.
ssize_t cookiewrite(void *cookie, const char *buf, size_t size) {
    clearbar();
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
    return writequietly(fd, buf, size) ? static_cast<ssize_t>(size) : -1;
}

void wrapstdio() {
    cookie_io_functions_t fns{};
    fns.write = cookiewrite;
    FILE *out = fopencookie(reinterpret_cast<void *>(intptr_t{STDOUT_FILENO}), "w", fns);
    FILE *err = fopencookie(reinterpret_cast<void *>(intptr_t{STDERR_FILENO}), "w", fns);
    if (out == nullptr || err == nullptr) {
        progressbar = false; // no bar rather than a bar that mixes with the reports
        return;
    }
    setvbuf(out, nullptr, _IOLBF, BUFSIZ);
    setvbuf(err, nullptr, _IONBF, 0);
    fflush(stdout);
    stdout = out;
    stderr = err;
}

// In the child: a stop requested by a signal ends the run here, between two transfers.
void onstop(ochre::BlockDev &lower) {
    ochre::Status st = lower.flush();
    clearbar();
    fflush(stdout);
    std::string msg = std::string(PROGRAM) + ": " + device + ": ";
    msg += st.ok() ? "check stopped on request; every block written is whole\n"
                   : "check stopped on request; " + st.message + "\n";
    writequietly(STDERR_FILENO, msg.data(), msg.size());
    _exit(st.ok() ? CHILD_STOPPED : EXIT_FATAL);
}

// The child's device stack, from the image up: this build's layers (in the test-only build
// faults strike the image itself, below the overlay or the undo log), then the overlay of a
// dry run or the undo log, and the stop layer on top.
ochre::Status openimage(std::unique_ptr<ochre::BlockDev> *out) {
    std::unique_ptr<ochre::BlockDev> dev;
    ochre::Status st = ochre::blockdev_open(
        device, dryrun ? ochre::DevAccess::ReadOnly : ochre::DevAccess::ReadWrite, &dev);
    if (st.ok()) {
        st = ochre::blockdev_wrapfaults(&dev);
    }
    if (!st.ok()) {
        return st;
    }
    if (dryrun) {
        dev = ochre::blockdev_overlay(std::move(dev));
    } else if (undopath != nullptr) {
        std::unique_ptr<ochre::BlockDev> logged;
        st = ochre::undolog_create(undopath, std::move(dev), &logged, ochre::UNDOLOG_BATCH);
        if (!st.ok()) {
            return st;
        }
        dev = std::move(logged);
    }
    *out = ochre::stopdev_wrap(std::move(dev), &stoprequested, onstop);
    return ochre::Status::success();
}

void requeststop(int) {
    stoprequested = 1;
}

// Both stop signals go to handler, interrupted calls restarting; then mask is the signal mask.
void catchstops(void (*handler)(int), const sigset_t &mask) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

std::string counted(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// After the checker's report, one line of fsck.ochre's own when the check freed files that
// no directory reaches: the orphans among the blocks it freed (their contents stay), found
// and counted as `ochrefs orphans` does, in the image as it is now. Free when nothing was
// freed.
void reportdropped() {
    const PagedBits &freed = freemap_dropped();
    if (freed.count == 0) {
        return;
    }
    ochre::vol::BlockSet blocks;
    freed.each([&](uint32_t b) { blocks.add(b); });
    ochreck_reset(); // the checker's maps go before the volume's bitmap comes
    std::unique_ptr<ochre::BlockDev> dev;
    ochre::Status st = ochre::blockdev_open(device, ochre::DevAccess::ReadOnly, &dev);
    ochre::vol::VolumeHandle vol;
    std::vector<ochre::vol::Orphan> orphans;
    std::vector<ochre::vol::Skipped> skipped; // damage below an orphan: the report names it
    if (st.ok()) {
        st = ochre::vol::vol_opendev(std::move(dev), &vol);
    }
    if (st.ok()) {
        st = ochre::vol::vol_orphansamong(*vol, blocks, &orphans, &skipped);
    }
    if (!st.ok()) {
        fprintf(stderr, "%s: cannot count the files that the repair frees: %s\n", PROGRAM,
                shown(st.message.c_str()).c_str());
        return;
    }
    uint64_t files = 0, dirs = 0, bytes = 0;
    for (const ochre::vol::Orphan &o : orphans) {
        files += o.files;
        dirs += o.dirs;
        bytes += o.bytes;
    }
    if (files + dirs == 0) {
        return;
    }
    std::string what = counted(files, "file", "files") + " and " +
                       counted(dirs, "directory", "directories") + " (" +
                       counted(bytes, "byte", "bytes") + ")";
    std::string image = shown(device);
    if (dryrun) {
        fprintf(stderr,
                "%s: the repair frees %s that no directory reaches; `ochrefs rescue %s DIR` "
                "saves them first\n",
                PROGRAM, what.c_str(), image.c_str());
    } else if (undopath != nullptr) {
        fprintf(stderr,
                "%s: the repair freed %s that no directory reached; `ochre-undo %s %s` brings "
                "them back\n",
                PROGRAM, what.c_str(), shown(undopath).c_str(), image.c_str());
    } else {
        fprintf(stderr, "%s: the repair freed %s that no directory reached\n", PROGRAM,
                what.c_str());
    }
}

[[noreturn]] void runchild(pid_t parent, const sigset_t &oldmask) {
    // The child ends with its parent, however the parent ends, so that the image's lock is
    // free once fsck.ochre is gone. SIGKILL, because the stop signals only take effect at the
    // next transfer, and a report blocked on a full pipe never reaches one. The undo log has
    // made each block's old contents durable before the block is overwritten, so an abrupt
    // end loses nothing that ochre-undo needs.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) {
        fprintf(stderr, "%s: cannot tie the check to its parent: %s\n", PROGRAM, strerror(errno));
        _exit(EXIT_FATAL);
    }
    if (getppid() != parent) {
        _exit(EXIT_FATAL); // the parent died before the tie was made: nobody waits for the check
    }
    catchstops(requeststop, oldmask);
    // Lost output ends the check with a status of its own, as in ochreck.
    signal(SIGPIPE, SIG_IGN);

    // The report is ochreck's, prefix included.
    CheckHooks hooks;
    hooks.program = "ochreck";
    for (const char *p = device; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        shownname += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    if (progressbar) {
        wrapstdio();
    }
    if (progressbar) {
        hooks.progress = drawbar;
    } else if (progressfd >= 0) {
        hooks.progress = progresslines;
    }
    std::unique_ptr<ochre::BlockDev> dev;
    ochre::Status st = openimage(&dev);
    if (!st.ok()) {
        ochreck_openfailed(st, hooks);
    }
    int status = ochreck_check(std::move(dev), hooks);
    if (status == EXIT_RECOV || status == EXIT_UNRECOV) {
        reportdropped();
    }
    exit(status);
}

void forwardsignal(int sig) {
    if (childpid > 0) {
        kill(childpid, sig);
    }
}

int mapstatus(int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        fprintf(stderr, "%s: %s: the check ended by signal %d (%s)\n", PROGRAM, device, sig,
                strsignal(sig));
        return FSCK_ERROR;
    }
    if (!WIFEXITED(status)) {
        return FSCK_ERROR;
    }
    switch (WEXITSTATUS(status)) {
    case EXIT_CLEAN:
        return FSCK_CLEAN;
    case EXIT_RECOV:
        return dryrun ? FSCK_LEFT : FSCK_REPAIRED;
    case EXIT_UNRECOV:
        return FSCK_LEFT;
    case CHILD_STOPPED:
        return FSCK_STOPPED;
    default:
        return FSCK_ERROR;
    }
}

int parsefd(const char *text) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 0 || v > 1 << 20) {
        usageerror("-C needs a descriptor number");
    }
    return static_cast<int>(v);
}

} // namespace

int main(int argc, char **argv) {
    if (!ochre::stdfds_ensure()) {
        _exit(FSCK_ERROR);
    }
    static const option longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    bool repairmode = false;
    int fdarg = -1;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, "+npayfC:z:V", longopts, nullptr)) != -1) {
        switch (c) {
        case 'n':
            dryrun = true;
            break;
        case 'p':
        case 'a':
        case 'y':
            repairmode = true;
            break;
        case 'f':
            break;
        case 'C':
            fdarg = parsefd(optarg);
            break;
        case 'z':
            undopath = optarg;
            break;
        case 'V':
            return ochre::cli_version(PROGRAM, FSCK_ERROR);
        case 'h':
            help();
            return ochre::cli_finish(PROGRAM, FSCK_ERROR);
        default: {
            std::string problem =
                optopt == 'C' || optopt == 'z'
                    ? std::string("option -") + static_cast<char>(optopt) + " needs an argument"
                    : "unknown option '" + ochre::cli_badoption(argv, c) + "'";
            usageerror(problem.c_str());
        }
        }
    }
    if (argc - optind != 1) {
        usageerror(argc == optind ? "no device given" : "only one device can be checked");
    }
    device = argv[optind];
    if (dryrun && repairmode) {
        usageerror("-n cannot be combined with -p, -a or -y");
    }
    if (dryrun && undopath != nullptr) {
        usageerror("-n writes nothing, so -z has nothing to save");
    }
    struct stat st;
    if (undopath != nullptr && lstat(undopath, &st) == 0) {
        // The child refuses it too, atomically; this says so before the image is opened.
        fprintf(stderr, "%s: %s: the undo file exists already; it is never overwritten\n", PROGRAM,
                undopath);
        return FSCK_ERROR;
    }
    if (fdarg == 0) {
        progressbar = isatty(STDOUT_FILENO) == 1;
    } else if (fdarg > 0) {
        if (fcntl(fdarg, F_GETFD) < 0) {
            usageerror("-C names a descriptor that is not open");
        }
        progressfd = fdarg;
    }

    // Signals wait until the child knows how to take them and the parent whom to pass them to.
    sigset_t stopset, oldmask;
    sigemptyset(&stopset);
    sigaddset(&stopset, SIGINT);
    sigaddset(&stopset, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopset, &oldmask);
    // Whatever the program was started with, the stop signals reach it and the child's end
    // can be waited for.
    sigdelset(&oldmask, SIGINT);
    sigdelset(&oldmask, SIGTERM);
    signal(SIGCHLD, SIG_DFL);
    fflush(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "%s: cannot start the check: %s\n", PROGRAM, strerror(errno));
        return FSCK_ERROR;
    }
    if (pid == 0) {
        runchild(parent, oldmask);
    }
    childpid = pid;
    catchstops(forwardsignal, oldmask);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fprintf(stderr, "%s: cannot wait for the check: %s\n", PROGRAM, strerror(errno));
            return FSCK_ERROR;
        }
    }
    return mapstatus(status);
}
