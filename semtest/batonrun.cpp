// batonrun: a test of the operating system's "sem:" semaphores. A parent and four children
// hand a baton back and forth through two semaphores per child, so that the children's words
// and the parent's separators come out in one fixed order; two scenarios, then "Passed.".
//
// Exit status 0 when both scenarios ran cleanly; 1 when anything failed. A child that ends
// before its turns is reported, the other children are stopped and the scenario's names
// removed, so that neither the parent nor a child is left waiting forever. Children end
// with their parent, however it ends; SIGINT, SIGTERM and SIGHUP stop the run, and it ends
// with that signal once the children are reaped and the names removed. The names are held
// for the whole run: a second run at the same time is refused and touches nothing.
#include "cli.h"
#include "stdfds.h"
#include "usem.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

struct usem {
    char name[32];
    int fd;
};

static constexpr unsigned NCHILDREN = 4;
static constexpr unsigned NTURNS = 10;
// The parent looks for a child that has ended this often while it waits for that child.
static constexpr suseconds_t WAITSLICE_US = 50000;

static const char *const strings[NCHILDREN] = {"Nitwit!", "Blubber!", "Oddment!", "Tweak!"};
// Every name of the run begins with this.
static constexpr const char *FAMILY = "sem:batonrun.";
// The signals that stop a run; SIGPIPE stops it as a failed output does.
static constexpr int STOPSIGNALS[] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};

// The signal that asked the run to stop, 0 for none; acted on where the parent waits or
// prints, never in the handler.
static volatile sig_atomic_t stopsignal;
static pid_t parentpid;

// Set by anything that went wrong without ending the process at once (a child reported by
// dowait, a failed close, waitpid or remove): the run then ends with status 1, not "Passed.".
static bool failed;

// The scenario now running, as the parent sees it: what to watch while waiting and what to
// stop and remove if the scenario cannot go on. Empty outside a scenario and in children.
static struct {
    usem *g;
    usem *w;
    int32_t *pids; // 0 or -1: no child there (not yet forked, or fork failed)
    // Which of the names this run created and has not yet removed: cleanup removes only
    // those, never an object that was there before and could not be replaced.
    bool gmade[NCHILDREN];
    bool wmade[NCHILDREN];
} live;

static void watch(usem *g, usem *w, int32_t *pids) {
    live = {g, w, pids, {}, {}};
}

// The made-flag of u, or nullptr outside the scenario that declares it.
static bool *madeflag(const usem *u) {
    for (unsigned n = 0; live.g != nullptr && n < NCHILDREN; ++n) {
        if (u == &live.g[n]) {
            return &live.gmade[n];
        }
        if (u == &live.w[n]) {
            return &live.wmade[n];
        }
    }
    return nullptr;
}

[[noreturn]] static void stopnow();

static void unwatch() {
    live = {};
}

static void say(const char *text) {
    for (; *text != '\0'; ++text) {
        while (putc(*text, stdout) == EOF) {
            if (stopsignal != 0) {
                stopnow();
            }
            if (errno != EINTR) {
                err(1, "standard output");
            }
            // Nothing was written: the character goes out again.
            clearerr(stdout);
        }
    }
    if (stopsignal != 0) {
        stopnow();
    }
}

static void usem_init(usem *u, const char *tag, unsigned num) {
    snprintf(u->name, sizeof u->name, "sem:batonrun.%s%u", tag, num);
    u->fd = hostsem::open(u->name, O_RDWR | O_CREAT | O_TRUNC, 0664);
    if (u->fd < 0) {
        err(1, "%s: create", u->name);
    }
    if (bool *made = madeflag(u)) {
        *made = true;
    }
    hostsem::close(u->fd);
    u->fd = -1;
}

static void usem_open(usem *u) {
    u->fd = hostsem::open(u->name, O_RDWR);
    if (u->fd < 0) {
        err(1, "%s: open", u->name);
    }
}

static void usem_close(usem *u) {
    if (hostsem::close(u->fd) == -1) {
        warn("%s: close", u->name);
        failed = true;
    }
}

static void usem_remove(usem *u) {
    if (bool *made = madeflag(u)) {
        *made = false;
    }
    if (hostsem::remove(u->name) != 0) {
        warn("%s: remove", u->name);
        failed = true;
    }
}

static void dowait(int32_t pid, unsigned num) {
    int status = 0;
    int result;
    do {
        result = waitpid(pid, &status, 0);
        if (result < 0 && errno == EINTR && stopsignal != 0) {
            stopnow();
        }
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        warn("waitpid");
        failed = true;
        return;
    }
    if (WIFSIGNALED(status)) {
        warnx("pid %d (subprocess %u): Signal %d", pid, num, WTERMSIG(status));
        failed = true;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        warnx("pid %d (subprocess %u): Exit %d", pid, num, WEXITSTATUS(status));
        failed = true;
    }
}

// Waits for every child of a scenario whose turns are all taken; a child reaped is no longer
// the scenario's, so a stop meanwhile kills only those still running.
static void reapall(int32_t *pids) {
    for (unsigned n = 0; n < NCHILDREN; ++n) {
        dowait(pids[n], n);
        pids[n] = 0;
    }
}

// True once the child has ended; it stays waitable for dowait.
static bool hasended(int32_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno != EINTR;
    }
    return info.si_pid != 0;
}

// Ends a scenario that cannot go on; runs at exit as well, so that a fatal error of the
// parent leaves no child waiting and no name behind. Children that ended on their own are
// reported (unless a signal stops the run); those still running are killed and reaped.
static void stopscenario() {
    if (live.pids == nullptr || getpid() != parentpid) {
        return;
    }
    auto scenario = live;
    unwatch();
    for (unsigned n = 0; n < NCHILDREN; ++n) {
        int32_t pid = scenario.pids[n];
        if (pid <= 0) {
            continue;
        }
        if (stopsignal == 0 && hasended(pid)) {
            dowait(pid, n);
            continue;
        }
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (unsigned n = 0; n < NCHILDREN; ++n) {
        if (scenario.gmade[n] && hostsem::remove(scenario.g[n].name) != 0 && errno != ENOENT) {
            warn("%s: remove", scenario.g[n].name);
        }
        if (scenario.wmade[n] && hostsem::remove(scenario.w[n].name) != 0 && errno != ENOENT) {
            warn("%s: remove", scenario.w[n].name);
        }
    }
}

// A stop signal came: reap the children, remove the names, then end as the signal would
// have ended the run (SIGPIPE as a failed output does, with status 1).
[[noreturn]] static void stopnow() {
    int sig = stopsignal;
    stopscenario();
    if (sig == SIGPIPE) {
        errx(1, "standard output: %s", strerror(EPIPE));
    }
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// Child num ended without taking the turn the parent waits for.
[[noreturn]] static void abandon(unsigned num) {
    int32_t pid = live.pids[num];
    live.pids[num] = 0;
    bool before = failed;
    failed = false;
    dowait(pid, num);
    if (!failed) {
        warnx("pid %d (subprocess %u): ended before its turns", pid, num);
    }
    failed = failed || before;
    stopscenario();
    exit(1);
}

static void onalarm(int) {}

static void onstop(int sig) {
    if (stopsignal == 0) {
        stopsignal = sig;
    }
}

// While the parent waits, a periodic alarm interrupts the wait so that it can look for a
// child that will never signal, or act on a stop signal that came just before the wait;
// the alarm is blocked at all other times, so no other call sees it.
static void waitslices(bool on) {
    itimerval slice{};
    if (on) {
        slice.it_interval.tv_usec = WAITSLICE_US;
        slice.it_value.tv_usec = WAITSLICE_US;
    }
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    if (on) {
        setitimer(ITIMER_REAL, &slice, nullptr);
        sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
    } else {
        sigprocmask(SIG_BLOCK, &alarm, nullptr);
        setitimer(ITIMER_REAL, &slice, nullptr);
    }
}

// The child that owes the parent a signal on u, or NCHILDREN for none.
static unsigned debtor(const usem *u) {
    for (unsigned n = 0; live.w != nullptr && n < NCHILDREN; ++n) {
        if (u == &live.w[n]) {
            return n;
        }
    }
    return NCHILDREN;
}

static void P(usem *u) {
    unsigned num = debtor(u);
    // Set once the debtor has ended: one more wait then shows whether its last signal came.
    bool ended = false;
    for (;;) {
        char byte;
        if (num < NCHILDREN) {
            waitslices(true);
        }
        ssize_t result = hostsem::read(u->fd, &byte, 1);
        int saved = errno;
        if (num < NCHILDREN) {
            waitslices(false);
        }
        errno = saved;
        if (result > 0) {
            return;
        }
        if (result == 0) {
            errx(1, "%s: read: unexpected EOF", u->name);
        }
        if (errno != EINTR) {
            err(1, "%s: read", u->name);
        }
        if (stopsignal != 0) {
            stopnow();
        }
        if (num < NCHILDREN && live.pids[num] > 0) {
            if (ended) {
                abandon(num);
            }
            ended = hasended(live.pids[num]);
        }
    }
}

static void V(usem *u) {
    char byte = 0;
    ssize_t result = hostsem::write(u->fd, &byte, 1);
    if (result < 0) {
        err(1, "%s: write", u->name);
    }
    if (result == 0) {
        errx(1, "%s: write: short count", u->name);
    }
}

static void child_plain(usem *g, usem *w, unsigned num) {
    for (unsigned turn = 0; turn < NTURNS; ++turn) {
        P(g);
        say(strings[num]);
        V(w);
    }
}

// Forks child num; true in the child, which then leaves through childexit.
static bool forkchild(int32_t *pids, unsigned num) {
    if (stopsignal != 0) {
        stopnow();
    }
    pids[num] = fork();
    if (pids[num] < 0) {
        int saved = errno;
        stopscenario();
        errno = saved;
        err(1, "fork");
    }
    if (pids[num] != 0) {
        return false;
    }
    // The child ends when the parent does, even by SIGKILL: it must not stay blocked on a
    // name that the next run uses. A parent already gone before this is noticed here.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parentpid) {
        _exit(1);
    }
    // A child dies of a stop signal at once; a broken pipe it reports as a failed output.
    for (int sig : STOPSIGNALS) {
        signal(sig, sig == SIGPIPE ? SIG_IGN : SIG_DFL);
    }
    unwatch();
    failed = false;
    return true;
}

// Leaves a child without exit-time processing; a failure it only warned about shows in its
// status.
[[noreturn]] static void childexit() {
    _exit(failed ? 1 : 0);
}

// One turn of child n: release it, wait until it has printed, then print the separator.
static void turn(usem *g, usem *w, unsigned n, const char *separator) {
    V(&g[n]);
    P(&w[n]);
    say(separator);
}

static void basetest() {
    usem g[NCHILDREN] = {};
    usem w[NCHILDREN] = {};
    int32_t pids[NCHILDREN] = {};
    watch(g, w, pids);

    for (unsigned n = 0; n < NCHILDREN; ++n) {
        usem_init(&g[n], "g", n);
        usem_init(&w[n], "w", n);
    }
    for (unsigned n = 0; n < NCHILDREN; ++n) {
        if (forkchild(pids, n)) {
            usem_open(&g[n]);
            usem_open(&w[n]);
            child_plain(&g[n], &w[n], n);
            usem_close(&g[n]);
            usem_close(&w[n]);
            childexit();
        }
    }
    for (unsigned n = 0; n < NCHILDREN; ++n) {
        usem_open(&g[n]);
        usem_open(&w[n]);
    }

    say("Once...\n");
    for (int round = 0; round < 3; ++round) {
        for (unsigned n = 0; n < NCHILDREN; ++n) {
            turn(g, w, n, " ");
        }
        say("\n");
    }
    say("Twice...\n");
    for (int round = 0; round < 2; ++round) {
        for (unsigned n = 0; n < NCHILDREN; ++n) {
            turn(g, w, n, " ");
            turn(g, w, n, " ");
        }
        say("\n");
    }
    say("Three times...\n");
    for (unsigned n = 0; n < NCHILDREN; ++n) {
        turn(g, w, n, " ");
        turn(g, w, n, " ");
        turn(g, w, n, "\n");
    }

    for (unsigned n = 0; n < NCHILDREN; ++n) {
        usem_close(&g[n]);
        usem_close(&w[n]);
    }
    // Every child has taken all its turns. The scenario stays watched until its names are
    // gone, so that a stop signal during the waits below still removes them.
    reapall(pids);
    for (unsigned n = 0; n < NCHILDREN; ++n) {
        usem_remove(&g[n]);
        usem_remove(&w[n]);
    }
    unwatch();
}

static void conctest() {
    usem g[NCHILDREN] = {};
    usem w[NCHILDREN] = {};
    int32_t pids[NCHILDREN] = {};
    watch(g, w, pids);

    say("Shoot...\n");
    for (unsigned n = 0; n < NCHILDREN; ++n) {
        usem_init(&g[n], "g", n);
        usem_init(&w[n], "w", n);
        usem_open(&g[n]);
        usem_open(&w[n]);
    }
    // The children use the descriptors they inherit.
    for (unsigned n = 0; n < NCHILDREN; ++n) {
        if (forkchild(pids, n)) {
            child_plain(&g[n], &w[n], n);
            childexit();
        }
    }
    for (unsigned round = 0; round < NTURNS; ++round) {
        for (unsigned n = 0; n < NCHILDREN; ++n) {
            turn(g, w, n, " ");
        }
        say("\n");
    }

    reapall(pids);
    for (unsigned n = 0; n < NCHILDREN; ++n) {
        usem_close(&g[n]);
        usem_close(&w[n]);
        usem_remove(&g[n]);
        usem_remove(&w[n]);
    }
    unwatch();
}

// Signals as the run needs them, whatever it was started with: children reported by
// waitpid (not reaped by the system), the alarm blocked until a wait, stop signals caught.
static void setsignals() {
    struct sigaction act {};
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0; // no SA_RESTART: a signal must end a wait
    act.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &act, nullptr);
    act.sa_handler = onalarm;
    sigaction(SIGALRM, &act, nullptr);
    act.sa_handler = onstop;
    for (int sig : STOPSIGNALS) {
        sigaction(sig, &act, nullptr);
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    for (int sig : STOPSIGNALS) {
        sigaddset(&set, sig);
    }
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

static constexpr const char HELP[] =
    "Usage: batonrun [ARGUMENT...]\n"
    "Tests the \"sem:\" semaphores: a parent and four children hand a baton between them\n"
    "so that their words print in one fixed order; \"Passed.\" ends a clean run.\n"
    "Arguments are ignored.\n"
    "\n"
    "  --help     show this help (as the only argument)\n"
    "  --version  show the version (as the only argument)\n"
    "\n"
    "Exit status: 0 both scenarios ran cleanly; 1 anything failed.\n";

int main(int argc, char **argv) {
    // Before anything is opened, so that no semaphore becomes standard output or error.
    if (!ochre::stdfds_ensure()) {
        _exit(1);
    }
    // Only as the sole argument: any other arguments are ignored.
    if (ochre::cli_soleoption(argc, argv, "--help")) {
        fputs(HELP, stdout);
        return ochre::cli_finish("batonrun", 1);
    }
    if (ochre::cli_soleoption(argc, argv, "--version")) {
        return ochre::cli_version("batonrun", 1);
    }
    // Unbuffered, so that every character reaches the output in the order of the putc
    // calls: the children leave with _exit, which flushes nothing.
    setvbuf(stdout, nullptr, _IONBF, 0);
    parentpid = getpid();
    setsignals();
    atexit(stopscenario);

    // Held until the run ends (children inherit it): another run meanwhile is refused
    // before it touches any name.
    if (hostsem::hold(FAMILY) < 0) {
        if (errno == EWOULDBLOCK) {
            errx(1, "%s*: in use by another run", FAMILY);
        }
        err(1, "%s*: hold", FAMILY);
    }

    // A scenario that reported a failure still finishes its cleanup; the run then ends.
    basetest();
    if (failed) {
        return 1;
    }
    conctest();
    if (failed) {
        return 1;
    }
    say("Passed.\n");
    if (stopsignal != 0) {
        stopnow();
    }
    return 0;
}
