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

// The caller's device lent to the child's checker for a repair: writes go through, and the
// checker's close flushes without releasing the descriptor and lock, which stay the caller's.
class Lent : public BlockDev {
  public:
    explicit Lent(BlockDev &lower) : lower_(lower) {}
    const std::string &path() const override { return lower_.path(); }
    uint32_t blocks() const override { return lower_.blocks(); }
    uint64_t imageblocks() const override { return lower_.imageblocks(); }
    bool writable() const override { return lower_.writable(); }
    Status read(uint32_t block, void *buf, uint32_t offset, uint32_t len) override {
        return lower_.read(block, buf, offset, len);
    }
    Status write(uint32_t block, const void *buf) override { return lower_.write(block, buf); }
    void prefetch(uint32_t block) override { lower_.prefetch(block); }
    Status flush() override { return lower_.flush(); }
    Status close() override { return lower_.flush(); }

  private:
    BlockDev &lower_;
};

// The child's end, also on a fatal stop: the report flushed, and none of the caller's atexit
// handlers or static destructors run a second time in the copy of its process.
[[noreturn]] void endchild(int status) {
    fflush(stderr);
    _exit(status);
}

[[noreturn]] void runchild(BlockDev &dev, bool repair, int errfd, pid_t parent) {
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
    std::unique_ptr<BlockDev> checked =
        repair ? std::make_unique<Lent>(dev) : blockdev_overlay(blockdev_borrow(dev));
    CheckHooks hooks;
    hooks.end = endchild;
    endchild(ochreck_check(std::move(checked), hooks));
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

int failed(std::string *why, std::string text) {
    *why = std::move(text);
    return -1;
}

} // namespace

int precheck_status(BlockDev &dev, bool repair, std::string *why) {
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
        runchild(dev, repair, fds[1], parent);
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
    if (code == EXIT_CLEAN || code == EXIT_RECOV || code == EXIT_UNRECOV) {
        return code;
    }
    *why = !last.empty() ? last : "the check stopped with status " + std::to_string(code);
    return code == EXIT_FATAL ? code : -1;
}

PrecheckVerdict precheck_run(BlockDev &dev, std::string *why) {
    int code = precheck_status(dev, false, why);
    if (code == EXIT_CLEAN) {
        return PrecheckVerdict::Clean;
    }
    if (code == EXIT_RECOV || code == EXIT_UNRECOV) {
        return PrecheckVerdict::Damaged;
    }
    return PrecheckVerdict::Failed;
}

} // namespace ochre
