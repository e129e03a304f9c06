// Runs target programs through the stand-in for the runtime's tests.
#include "targetrun_harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a program in a forked child, gathers its two output streams through pipes until both close,
// and turns the wait status into a Run. run only puts targetrun's path in front of the arguments;
// run_command does the work. The child cannot report to GoogleTest, so a failed set-up step ends
// it with a status from 121 to 124, while the parent records failures with ADD_FAILURE and returns
// what it has. The path, directory and file helpers supply what the tests pass in.
extern char **environ;

namespace rttest {

// An empty value counts as missing. The failure does not stop the test, so the caller still gets a
// string, a path meant not to exist.
std::string env_path(const char *name) {
    const char *value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        ADD_FAILURE() << name << " is not set (CTest passes it)";
        return "/nonexistent";
    }
    return value;
}

std::string targetrun_path() {
    return env_path("OCHRE_TARGETRUN");
}

std::string target_program(const std::string &name) {
    return env_path("OCHRE_TARGET_BIN") + "/" + name;
}

namespace {

// In the calling process and everything it starts: write(fd, NULL, n) fails with EFAULT.
bool fault_null_writes() {
    // The last two numbers of a jump are the instructions to skip on a match and on a mismatch: 5,
    // 3 and 1 all lead to the final ALLOW, so adding an instruction means recounting them.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 5),
        // The buffer argument, both halves.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1]) + 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EFAULT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // The order matters: without no_new_privs the kernel refuses a filter from an unprivileged
    // process.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

} // namespace

Run run(const RunRequest &req) {
    RunRequest full = req;
    full.args.insert(full.args.begin(), targetrun_path());
    return run_command(full);
}

Run run_command(const RunRequest &req) {
    Run result;
    std::vector<std::string> argv_s = req.args;
    std::vector<char *> argv;
    for (std::string &s : argv_s) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char **e = environ; *e != nullptr; ++e) {
        env_s.emplace_back(*e);
    }
    // The list must be complete before pointers into it are taken, since growing it may move the
    // strings.
    env_s.insert(env_s.end(), req.env_add.begin(), req.env_add.end());
    std::vector<char *> envp;
    for (std::string &s : env_s) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the program; the copies dup2 makes do not
    // inherit the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0) {
            _exit(121);
        }
        if (!req.cwd.empty() && chdir(req.cwd.c_str()) != 0) {
            _exit(122);
        }
        // This has to follow the redirection, which would open the descriptors again.
        for (const int fd : req.closed) {
            close(fd);
        }
        if (req.null_buffer_faults && !fault_null_writes()) {
            _exit(124);
        }
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve failed. _exit skips the exit handlers and buffered output copied
        // from the test process.
        _exit(123);
    }
    result.pid = pid;
    // While the parent held a write end, read would never report the end of the stream.
    close(out_pipe[1]);
    close(err_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both pipes are drained together, or a program filling one could block while the other is
    // awaited. The 100 ms poll timeout lets the deadline be checked even when nothing is printed.
    while (open_count > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << req.args[0] << " did not finish within 20 seconds";
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, 100) < 0) {
            if (errno == EINTR) {
                continue;
            }
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of stream or a real error; poll ignores an entry whose descriptor is -1.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (const pollfd &p : fds) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
    int wstatus = 0;
    // A child killed at the deadline is reaped here too, and shows up in host_signal.
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return result;
        }
    }
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.host_signal = WTERMSIG(wstatus);
    }
    return result;
}

TempDir::TempDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ochre-targetrun-XXXXXX";
    // mkdtemp replaces the X's in place, so templ then holds the real name.
    if (mkdtemp(templ.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    // An unreadable file gives an empty vector, so callers check the size before indexing.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << path;
    out.close();
    // targetrun refuses a file without execute permission, so the owner gets all three.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string read_text(const std::string &path) {
    const std::vector<uint8_t> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace rttest
