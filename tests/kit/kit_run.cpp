/*
 * Starts a program as a child process with a prepared environment, collects its output through
 * pipes under a time and a size limit, and turns the way it ended into a RunResult. The checker
 * functions take the program's path from the environment and end in run_program, the faulty one by
 * way of run_traced, which adds the fault variables and reads the trace back after the child has
 * been waited for. A child that fails or is killed is a result; an exception means that it could
 * not be started or watched.
 */
#include "kit_run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "kit_tempdir.h"

extern char **environ;

namespace kit {

namespace {

[[noreturn]] void fail_sys(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Owns one descriptor, or none at -1, so a throw from run_program still closes the pipe ends. A
// copy would close the same number twice.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

void make_pipe(Fd &rd, Fd &wr) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        fail_sys("cannot make a pipe");
    }
    rd.reset(p[0]);
    wr.reset(p[1]);
}

bool starts_with(const char *s, std::string_view prefix) {
    return std::strncmp(s, prefix.data(), prefix.size()) == 0;
}

// The child's environment: the inherited one without the disk-image test variables and
// without the names the caller sets, then the caller's.
std::vector<std::string> child_env(const RunOptions &opt) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        if (starts_with(*e, "OCHRE_DISK_")) {
            continue;
        }
        bool replaced = false;
        for (const auto &[name, value] : opt.env) {
            // The '=' test makes the whole name match: setting PATH drops an inherited PATH=/bin
            // but keeps PATHS=x. After a prefix match the index lands at worst on the terminating
            // NUL.
            if (starts_with(*e, name) && (*e)[name.size()] == '=') {
                replaced = true;
            }
        }
        if (!replaced) {
            env.emplace_back(*e);
        }
    }
    for (const auto &[name, value] : opt.env) {
        env.push_back(name + "=" + value);
    }
    return env;
}

// The result points into the strings, so the vector passed in must outlive it and stay unchanged
// until execve. The closing null pointer is how execve finds the end of a list.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (auto &s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Reads the trace of the fault-injecting disk library: one "R <block>" or "W <block>" a line.
void read_trace(const std::string &path, RunResult &r) {
    // Set before the file is opened, so that a run that left no trace file counts as traced with
    // no transfers, not as untraced.
    r.traced = true;
    std::ifstream in(path);
    if (!in) {
        return; // nothing was transferred, so nothing was written to the trace
    }
    std::string line;
    unsigned lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        // The length leaves room for 1 to 10 digits, so block stays below 10^10 and cannot
        // overflow 64 bits. "W 4294967296" passes here with its 12 characters and is turned down
        // after the loop, being one above the 32-bit limit.
        bool ok = line.size() >= 3 && line.size() <= 12 && (line[0] == 'R' || line[0] == 'W') &&
                  line[1] == ' ';
        uint64_t block = 0;
        for (size_t i = 2; ok && i < line.size(); i++) {
            ok = line[i] >= '0' && line[i] <= '9';
            block = block * 10 + static_cast<uint64_t>(line[i] - '0');
        }
        if (!ok || block > 0xFFFFFFFFu) {
            r.trace_error = "line " + std::to_string(lineno) + " of the trace reads \"" +
                            line.substr(0, 80) + "\"";
            return;
        }
        r.transfers.push_back(Transfer{line[0], static_cast<uint32_t>(block)});
    }
}

} // namespace

std::vector<uint32_t> RunResult::reads() const {
    std::vector<uint32_t> out;
    for (const Transfer &t : transfers) {
        if (t.op == 'R') {
            out.push_back(t.block);
        }
    }
    return out;
}

std::vector<uint32_t> RunResult::writes() const {
    std::vector<uint32_t> out;
    for (const Transfer &t : transfers) {
        if (t.op == 'W') {
            out.push_back(t.block);
        }
    }
    return out;
}

std::string RunResult::ending() const {
    std::string s;
    // The order of the tests matters: a run stopped for its time or output normally shows signal 9
    // as well, and the reason must win over the signal.
    if (timed_out) {
        s = "timed out (a hang) and was killed";
    } else if (output_cut) {
        s = "printed more than the output limit and was killed";
    } else if (exited) {
        s = "exit status " + std::to_string(status);
    } else if (signal != 0) {
        const char *name = strsignal(signal);
        s = "killed by signal " + std::to_string(signal) + " (" + (name ? name : "?") + ")";
    } else {
        s = "ended in an unknown way";
    }
    return s;
}

std::string RunResult::describe() const {
    std::string s = program + ": " + ending() + "\n--- standard output ---\n" + out;
    if (!out.empty() && out.back() != '\n') {
        s += "\n";
    }
    s += "--- standard error ---\n" + err;
    if (!err.empty() && err.back() != '\n') {
        s += "\n";
    }
    if (traced) {
        s += "--- blocks written:";
        for (uint32_t b : writes()) {
            s += " " + std::to_string(b);
        }
        s += "\n";
        if (!trace_error.empty()) {
            s += "--- unreadable trace: " + trace_error + "\n";
        }
    }
    return s;
}

RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const RunOptions &opt) {
    RunResult r;
    r.program = program;
    for (const auto &a : args) {
        r.program += " " + a;
    }

    // Everything the child needs is prepared before fork, which it must not allocate after.
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = child_env(opt);
    // The pointer lists come last, because adding to argv_s or env_s afterwards could move the
    // strings they point to.
    std::vector<char *> argv = pointers(argv_s);
    std::vector<char *> envp = pointers(env_s);

    Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (devnull.get() < 0) {
        fail_sys("cannot open /dev/null");
    }
    Fd out_rd, out_wr, err_rd, err_wr, exec_rd, exec_wr;
    make_pipe(out_rd, out_wr);
    if (!opt.merge_output) {
        make_pipe(err_rd, err_wr);
    }
    make_pipe(exec_rd, exec_wr);
    // When merged, descriptors 1 and 2 share one pipe, which keeps the order of the writes; err_rd
    // then stays at -1 and the loop below skips it.
    int child_err = opt.merge_output ? out_wr.get() : err_wr.get();

    pid_t pid = fork();
    if (pid < 0) {
        fail_sys("cannot fork to run " + program);
    }
    if (pid == 0) {
        if (dup2(devnull.get(), 0) < 0 || dup2(out_wr.get(), 1) < 0 || dup2(child_err, 2) < 0) {
            _exit(127);
        }
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve failed. The parent learns why through the pipe, and _exit skips
        // the exit handlers and buffered output inherited from it.
        int e = errno;
        ssize_t ignored = write(exec_wr.get(), &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    // The parent must drop its write ends, or its reads would never see end of file, here or in
    // the loop below.
    out_wr.reset();
    err_wr.reset();
    exec_wr.reset();

    int exec_errno = 0;
    ssize_t got;
    do {
        // Blocks until the exec is settled: success closes the child's end of the pipe and gives 0
        // bytes, failure gives the size of an int.
        got = read(exec_rd.get(), &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    if (got == sizeof exec_errno) {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        throw std::runtime_error("cannot run " + program + ": " + std::strerror(exec_errno));
    }

    auto deadline = std::chrono::steady_clock::now() + opt.timeout;
    struct Stream {
        Fd *fd;
        std::string *buf;
    };
    Stream streams[2] = {{&out_rd, &r.out}, {&err_rd, &r.err}};
    bool killed = false;
    char chunk[65536];
    for (;;) {
        pollfd pfd[2];
        int map[2];
        nfds_t n = 0;
        // Only open streams go into pfd, and map leads back to them. With standard output closed
        // and standard error open, n is 1 and map[0] is 1.
        for (int i = 0; i < 2; i++) {
            if (streams[i].fd->get() >= 0) {
                pfd[n] = pollfd{streams[i].fd->get(), POLLIN, 0};
                map[n++] = i;
            }
        }
        if (n == 0) {
            break;
        }
        int wait_ms = 0;
        if (!killed) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                r.timed_out = true;
                kill(pid, SIGKILL);
                killed = true;
            } else {
                // Waits at most a second at a time: with 29500 ms left poll gets 1000, with 300
                // left it gets 300, and the next round tests the deadline again.
                wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
            }
        }
        int ready = poll(pfd, n, killed ? 200 : wait_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            kill(pid, SIGKILL);
            fail_sys("cannot wait for the output of " + program);
        }
        if (ready == 0) {
            if (killed) {
                break; // something else holds the pipes open; what came so far is enough
            }
            continue;
        }
        for (nfds_t k = 0; k < n; k++) {
            if (pfd[k].revents == 0) {
                continue;
            }
            Stream &s = streams[map[k]];
            // Any event leads to a read, because a hang-up may come without POLLIN; the read then
            // returns 0 and the stream leaves the next round.
            ssize_t len = read(s.fd->get(), chunk, sizeof chunk);
            if (len < 0 && errno == EINTR) {
                continue;
            }
            if (len <= 0) {
                s.fd->reset();
                continue;
            }
            s.buf->append(chunk, static_cast<size_t>(len));
            // Output of exactly the limit passes. Reading goes on after the kill to collect what
            // is still in the pipes.
            if (s.buf->size() > opt.output_limit && !killed) {
                r.output_cut = true;
                kill(pid, SIGKILL);
                killed = true;
            }
        }
    }

    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) {
            fail_sys("cannot wait for " + program);
        }
    }
    if (WIFEXITED(st)) {
        r.exited = true;
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signal = WTERMSIG(st);
    }
    return r;
}

namespace {

std::string env_path(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

} // namespace

std::string checker_path() {
    return env_path("OCHRECK");
}
std::string faulty_checker_path() {
    return env_path("OCHRECK_FAULTY");
}

RunResult run_checker(const std::string &image, const RunOptions &opt) {
    std::string prog = checker_path();
    if (prog.empty()) {
        throw std::runtime_error("OCHRECK is not set: it must name the checker to run");
    }
    return run_program(prog, {image}, opt);
}

RunResult run_faulty_checker(const std::string &image, const FaultOptions &opt) {
    std::string prog = faulty_checker_path();
    if (prog.empty()) {
        throw std::runtime_error(
            "OCHRECK_FAULTY is not set: it must name the fault-injecting checker");
    }
    return run_traced(prog, {image}, opt);
}

RunResult run_traced(const std::string &prog, const std::vector<std::string> &args,
                     const FaultOptions &opt) {
    TempDir dir("ochre-trace");
    std::string trace = dir.file("trace");
    // Works on a copy, so the caller's options stay as they were. child_env strips only inherited
    // OCHRE_DISK_ variables, so the ones added here get through.
    RunOptions run = opt.run;
    run.env.emplace_back("OCHRE_DISK_TRACE", trace);
    if (!opt.fail.empty()) {
        run.env.emplace_back("OCHRE_DISK_FAIL", opt.fail);
    }
    if (opt.crash != 0) {
        run.env.emplace_back("OCHRE_DISK_CRASH", std::to_string(opt.crash));
    }
    RunResult r = run_program(prog, args, run);
    read_trace(trace, r);
    return r;
}

} // namespace kit
