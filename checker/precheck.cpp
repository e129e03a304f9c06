#include "precheck.h"

#include "main.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ochre {

namespace {

// The child's status when it cannot start the check; the checker's own are 0 to 4.
constexpr int CHILD_NOSTART = 125;

[[noreturn]] void runchild(BlockDev &dev, int errfd, pid_t parent) {
    // A child outliving its parent would hold the image's lock on its own.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(CHILD_NOSTART);
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0 ||
        dup2(errfd, STDERR_FILENO) < 0) {
        dprintf(errfd, "ochreck: cannot set up the check: %s\n", strerror(errno));
        _exit(CHILD_NOSTART);
    }
    // Lost output ends the check with a status of its own, as in ochreck.
    signal(SIGPIPE, SIG_IGN);
    _exit(ochreck_check(blockdev_overlay(blockdev_borrow(dev)), CheckHooks{}));
}

// The last line the child wrote on fd, read to its end; only a bounded tail is kept.
std::string lastline(int fd) {
    constexpr size_t KEEP = 1024;
    std::string line, last;
    char buf[4096];
    bool ended = false; // line holds a whole line
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; i++) {
            if (ended) {
                line.clear();
                ended = false;
            }
            if (buf[i] == '\n') {
                ended = true;
                last = line;
            } else if (line.size() < KEEP) {
                line += buf[i];
            }
        }
    }
    if (!ended && !line.empty()) {
        last = line;
    }
    const std::string prefix = "ochreck: ";
    return last.rfind(prefix, 0) == 0 ? last.substr(prefix.size()) : last;
}

PrecheckVerdict failed(std::string *why, std::string text) {
    *why = std::move(text);
    return PrecheckVerdict::Failed;
}

} // namespace

PrecheckVerdict precheck_run(BlockDev &dev, std::string *why) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return failed(why, std::string("cannot start the check: ") + strerror(errno));
    }
    // A child left to the inherited SIG_IGN could not be waited for.
    struct sigaction dfl {};
    struct sigaction old {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, &old);
    // Output still buffered here would be written again by the child's exit().
    fflush(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        runchild(dev, fds[1], parent);
    }
    int forkerror = errno;
    close(fds[1]);
    std::string last = pid > 0 ? lastline(fds[0]) : "";
    close(fds[0]);
    int status = 0;
    int waited = pid;
    while (pid > 0 && (waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    int waiterror = errno;
    sigaction(SIGCHLD, &old, nullptr);
    if (pid < 0) {
        return failed(why, std::string("cannot start the check: ") + strerror(forkerror));
    }
    if (waited < 0) {
        return failed(why, std::string("cannot wait for the check: ") + strerror(waiterror));
    }
    if (WIFSIGNALED(status)) {
        return failed(why, "the check ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
                               strsignal(WTERMSIG(status)) + ")");
    }
    int code = WEXITSTATUS(status);
    if (code == EXIT_CLEAN) {
        return PrecheckVerdict::Clean;
    }
    if (code == EXIT_RECOV || code == EXIT_UNRECOV) {
        return PrecheckVerdict::Damaged;
    }
    return failed(why,
                  !last.empty() ? last : "the check stopped with status " + std::to_string(code));
}

} // namespace ochre
