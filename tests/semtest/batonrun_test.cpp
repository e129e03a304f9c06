// batonrun end to end: the real program (its path in BATONRUN) with its real children.
// Every test process keeps its names apart on the host (USEM_HOSTPREFIX), so tests and
// whole suites may run at the same time.
#include "usem.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <random>
#include <semaphore.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string TRANSCRIPT = R"(Once...
Nitwit! Blubber! Oddment! Tweak! 
Nitwit! Blubber! Oddment! Tweak! 
Nitwit! Blubber! Oddment! Tweak! 
Twice...
Nitwit! Nitwit! Blubber! Blubber! Oddment! Oddment! Tweak! Tweak! 
Nitwit! Nitwit! Blubber! Blubber! Oddment! Oddment! Tweak! Tweak! 
Three times...
Nitwit! Nitwit! Nitwit!
Blubber! Blubber! Blubber!
Oddment! Oddment! Oddment!
Tweak! Tweak! Tweak!
Shoot...
Nitwit! Blubber! Oddment! Tweak! 
Nitwit! Blubber! Oddment! Tweak! 
Nitwit! Blubber! Oddment! Tweak! 
Nitwit! Blubber! Oddment! Tweak! 
Nitwit! Blubber! Oddment! Tweak! 
Nitwit! Blubber! Oddment! Tweak! 
Nitwit! Blubber! Oddment! Tweak! 
Nitwit! Blubber! Oddment! Tweak! 
Nitwit! Blubber! Oddment! Tweak! 
Nitwit! Blubber! Oddment! Tweak! 
Passed.
)";

const char *const NAMES[] = {"sem:batonrun.g0", "sem:batonrun.w0", "sem:batonrun.g1",
                             "sem:batonrun.w1", "sem:batonrun.g2", "sem:batonrun.w2",
                             "sem:batonrun.g3", "sem:batonrun.w3"};

// The first `lines` lines of the transcript, then the start of the next line.
std::string upto(size_t lines, const std::string &partial) {
    size_t at = 0;
    for (size_t i = 0; i < lines; ++i) {
        at = TRANSCRIPT.find('\n', at) + 1;
    }
    std::string text = TRANSCRIPT.substr(0, at) + partial;
    EXPECT_EQ(TRANSCRIPT.compare(0, text.size(), text), 0) << "bad expectation: " << text;
    return text;
}

// Every name of this test process is put on the host behind a text of its own, so that no
// other run (of another test, or anyone's) can meet it: set before the first use of the
// stand-in, and inherited by every batonrun started.
const std::string HOSTPREFIX = [] {
    std::string prefix = "batonruntest" + std::to_string(getpid()) + ".";
    setenv("USEM_HOSTPREFIX", prefix.c_str(), 1);
    return prefix;
}();

// The host's file for "sem.NAME" as this test names it, and the host's semaphore name.
std::string hostfile(const std::string &file) {
    return std::string("/dev/shm/sem.").append(HOSTPREFIX).append(file, 4);
}
std::string hostsemname(const std::string &file) {
    return std::string(1, '/').append(HOSTPREFIX).append(file, 4);
}

// Semaphore files of batonrun that the host still holds, as "sem.batonrun.g0" and so on.
std::set<std::string> leftovers() {
    std::set<std::string> found;
    DIR *dir = opendir("/dev/shm");
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list /dev/shm";
        return found;
    }
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        std::string head = "sem." + HOSTPREFIX + "batonrun.";
        if (name.rfind(head, 0) == 0) {
            found.insert("sem." + name.substr(head.size() - std::string("batonrun.").size()));
        }
    }
    closedir(dir);
    return found;
}

enum class sink { pipe, file, terminal };

struct options {
    sink out = sink::pipe;
    std::vector<std::string> env;         // NAME=VALUE added to the environment
    bool nofork = false;                  // forbid every fork of batonrun
    const char *devout = nullptr;         // a device for standard output instead
    std::function<void(pid_t)> meanwhile; // called while batonrun runs, with its pid
    std::vector<int> closed = {};         // descriptors batonrun starts without
};

struct outcome {
    int status = -1; // as from waitpid
    bool finished = false;
    std::string out;
    std::string err;
};

// Makes every fork of this process and its descendants fail with EAGAIN.
void forbidfork() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        _exit(125);
    }
}

// Runs batonrun to its end (or for at most 20 seconds) and collects what it printed.
outcome run(const options &opt) {
    const char *program = getenv("BATONRUN");
    outcome result;
    if (program == nullptr) {
        ADD_FAILURE() << "BATONRUN is not set";
        return result;
    }
    std::string dir = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") +
                      "/batonruntest.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return result;
    }
    std::string file = dir + "/out";

    int errs[2];
    int outs[2] = {-1, -1}; // reading end, writing end
    if (pipe(errs) != 0) {
        ADD_FAILURE() << "pipe";
        return result;
    }
    bool ready = true;
    switch (opt.out) {
    case sink::pipe:
        ready = pipe(outs) == 0;
        break;
    case sink::file:
        outs[1] = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ready = outs[1] >= 0;
        break;
    case sink::terminal:
        ready = openpty(&outs[0], &outs[1], nullptr, nullptr, nullptr) == 0;
        break;
    }
    if (opt.devout != nullptr) {
        close(outs[1]);
        outs[1] = open(opt.devout, O_WRONLY);
        ready = ready && outs[1] >= 0;
    }
    if (!ready) {
        ADD_FAILURE() << "cannot set up standard output: " << strerror(errno);
        return result;
    }

    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(outs[1], 1);
        dup2(errs[1], 2);
        unsetenv("USEM_FAULT");
        for (const std::string &setting : opt.env) {
            putenv(const_cast<char *>(setting.c_str()));
        }
        if (opt.nofork) {
            forbidfork();
        }
        for (int fd : opt.closed) {
            close(fd);
        }
        execl(program, "batonrun", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(outs[1]);
    close(errs[1]);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pollfd fds[2] = {{outs[0], POLLIN, 0}, {errs[0], POLLIN, 0}};
    std::string *into[2] = {&result.out, &result.err};
    int pending = 0;
    for (pollfd &p : fds) {
        pending += p.fd >= 0 ? 1 : 0;
    }
    while (pending > 0 && std::chrono::steady_clock::now() < deadline) {
        if (opt.meanwhile) {
            opt.meanwhile(pid);
        }
        if (poll(fds, 2, 10) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) { // a terminal ends with EIO
                close(fds[i].fd);
                fds[i].fd = -1;
                --pending;
            }
        }
    }
    result.finished = pending == 0;
    if (!result.finished) {
        ADD_FAILURE() << "batonrun did not finish within 20 seconds";
        kill(-pid, SIGKILL);
    }
    for (pollfd &p : fds) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
    waitpid(pid, &result.status, 0);

    if (opt.out == sink::file && opt.devout == nullptr) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        result.out = text.str();
    }
    if (opt.out == sink::terminal) {
        // The terminal turns each newline into a carriage return and a newline.
        std::string plain;
        for (size_t i = 0; i < result.out.size(); ++i) {
            if (result.out.compare(i, 2, "\r\n") != 0) {
                plain += result.out[i];
            }
        }
        result.out = plain;
    }
    unlink(file.c_str());
    rmdir(dir.c_str());
    return result;
}

// Whether text is pattern with each "PID" in it standing for a decimal number.
bool matches(const std::string &text, const std::string &pattern) {
    size_t t = 0;
    for (size_t p = 0; p < pattern.size();) {
        if (pattern.compare(p, 3, "PID") == 0) {
            size_t digits = 0;
            while (t < text.size() && isdigit(static_cast<unsigned char>(text[t]))) {
                ++t;
                ++digits;
            }
            if (digits == 0) {
                return false;
            }
            p += 3;
        } else if (t < text.size() && text[t] == pattern[p]) {
            ++t;
            ++p;
        } else {
            return false;
        }
    }
    return t == text.size();
}

bool exited(const outcome &o, int code) {
    return WIFEXITED(o.status) && WEXITSTATUS(o.status) == code;
}

void removenames() {
    for (const char *name : NAMES) {
        hostsem::remove(name);
    }
}

const std::string LOCKFILE = "/dev/shm/semlock." + HOSTPREFIX + "batonrun.";
const std::string REFUSAL = "batonrun: sem:batonrun.*: in use by another run\n";

// What the host holds under each name: its file and, for a semaphore, its count.
std::string snapshot() {
    std::string text;
    for (const std::string &file : leftovers()) {
        struct stat st {};
        stat(hostfile(file).c_str(), &st);
        int value = -1;
        sem_t *sem = sem_open(hostsemname(file).c_str(), 0);
        if (sem != SEM_FAILED) {
            sem_getvalue(sem, &value);
            sem_close(sem);
        }
        text +=
            file + " inode " + std::to_string(st.st_ino) + " count " + std::to_string(value) + "\n";
    }
    return text;
}

// A run started in the background, in a process group of its own, writing to files.
struct background {
    pid_t pid = -1;
    std::string dir;

    background() {
        dir = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") +
              "/batonruntest.XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp";
            return;
        }
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            unsetenv("USEM_FAULT");
            execl(getenv("BATONRUN"), "batonrun", static_cast<char *>(nullptr));
            _exit(127);
        }
        setpgid(pid, pid); // before the test signals the group, whichever runs first
    }

    // Waits for the run's end (at most 20 seconds), as from waitpid.
    int wait() {
        int status = -1;
        for (int i = 0; i < 2000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                return status;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "batonrun did not finish within 20 seconds";
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }

    std::string text(const char *which) const {
        std::ifstream in(dir + "/" + which, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    ~background() {
        unlink((dir + "/out").c_str());
        unlink((dir + "/err").c_str());
        rmdir(dir.c_str());
    }
};

// Whether a live process of the group is left, after up to two seconds for it to go. A
// zombie waiting for the system to reap it holds nothing and does not count.
bool groupremains(pid_t group) {
    for (int i = 0; i < 200; ++i) {
        bool live = false;
        DIR *proc = opendir("/proc");
        while (proc != nullptr && !live) {
            dirent *entry = readdir(proc);
            if (entry == nullptr) {
                break;
            }
            std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
            std::string line;
            if (!isdigit(static_cast<unsigned char>(entry->d_name[0])) ||
                !std::getline(stat, line) || line.rfind(')') == std::string::npos) {
                continue;
            }
            // After the name: state, parent, process group.
            std::istringstream fields(line.substr(line.rfind(')') + 1));
            char state = 0;
            long parent = 0;
            long pgrp = 0;
            fields >> state >> parent >> pgrp;
            live = pgrp == group && state != 'Z' && state != 'X';
        }
        if (proc != nullptr) {
            closedir(proc);
        }
        if (!live) {
            return false;
        }
        usleep(10000);
    }
    return true;
}

void expectcleanrun(const char *after) {
    SCOPED_TRACE(after);
    outcome o = run(options{});
    EXPECT_TRUE(exited(o, 0)) << o.status;
    EXPECT_EQ(o.out, TRANSCRIPT);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(leftovers(), std::set<std::string>{});
}

// Each test starts without names left over from an earlier, interrupted run.
class Batonrun : public testing::Test {
  protected:
    void SetUp() override { removenames(); }
    void TearDown() override {
        removenames();
        unlink(LOCKFILE.c_str());
    }
};

TEST_F(Batonrun, PrintsTheTranscriptOnAPipeAFileAndATerminal) {
    for (sink s : {sink::pipe, sink::file, sink::terminal}) {
        SCOPED_TRACE(static_cast<int>(s));
        options opt;
        opt.out = s;
        outcome o = run(opt);
        EXPECT_TRUE(exited(o, 0)) << o.status;
        EXPECT_EQ(o.out, TRANSCRIPT);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(leftovers(), std::set<std::string>{});
    }
}

TEST_F(Batonrun, LeftoverSemaphoresWithCountsChangeNothing) {
    for (const char *name : NAMES) {
        int fd = hostsem::open(name, O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(hostsem::write(fd, "", 1), 1);
        }
        ASSERT_EQ(hostsem::close(fd), 0);
    }
    outcome o = run(options{});
    EXPECT_TRUE(exited(o, 0)) << o.status;
    EXPECT_EQ(o.out, TRANSCRIPT);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(leftovers(), std::set<std::string>{});
}

// Each failure, provoked through the stand-in's test hook.
TEST_F(Batonrun, ReportsEachFailureAndEndsWithStatusOne) {
    struct {
        const char *fault;
        int status;
        std::string out;
        std::string err;       // "PID" stands for a process id
        std::string more = ""; // what may follow on the output, perhaps cut short
        std::set<std::string> left = {};
    } cases[] = {
        {"parent:create:1:fail:sem:batonrun.w1", 1, "",
         "batonrun: sem:batonrun.w1: create: Input/output error\n"},
        {"parent:open:1:fail:sem:batonrun.g3", 1, "",
         "batonrun: sem:batonrun.g3: open: Input/output error\n"},
        {"child:open:1:fail:sem:batonrun.w2", 1, upto(1, "Nitwit! Blubber! "),
         "batonrun: sem:batonrun.w2: open: Input/output error\n"
         "batonrun: pid PID (subprocess 2): Exit 1\n"},
        // The parent fails while the child is printing its word; its end stops the child.
        {"parent:read:3:fail:sem:batonrun.w0", 1, upto(3, ""),
         "batonrun: sem:batonrun.w0: read: Input/output error\n", "Nitwit!"},
        {"child:read:2:zero:sem:batonrun.g1", 1, upto(2, "Nitwit! "),
         "batonrun: sem:batonrun.g1: read: unexpected EOF\n"
         "batonrun: pid PID (subprocess 1): Exit 1\n"},
        {"parent:write:1:fail:sem:batonrun.g2", 1, upto(1, "Nitwit! Blubber! "),
         "batonrun: sem:batonrun.g2: write: Input/output error\n"},
        {"child:write:4:zero:sem:batonrun.w3", 1,
         upto(5, "Nitwit! Nitwit! Blubber! Blubber! Oddment! Oddment! Tweak!"),
         "batonrun: sem:batonrun.w3: write: short count\n"
         "batonrun: pid PID (subprocess 3): Exit 1\n"},
        // In the second scenario the children hold inherited descriptors.
        {"parent:read:15:fail:sem:batonrun.w1", 1, upto(17, "Nitwit! "),
         "batonrun: sem:batonrun.w1: read: Input/output error\n", "Blubber!"},
        // A failed close only warns, and the scenario goes on to its end.
        {"parent:close:2:fail:sem:batonrun.g0", 1, upto(12, ""),
         "batonrun: sem:batonrun.g0: close: Input/output error\n"},
        {"child:close:1:fail:sem:batonrun.w1", 1, upto(12, ""),
         "batonrun: sem:batonrun.w1: close: Input/output error\n"
         "batonrun: pid PID (subprocess 1): Exit 1\n"},
        // The close right after creation is not checked.
        {"parent:close:1:fail:sem:batonrun.g0", 0, TRANSCRIPT, ""},
        // A child that dies after its last turn: the scenario finishes, "Passed." is not
        // printed.
        {"child:close:1:kill:sem:batonrun.g1", 1, upto(12, ""),
         "batonrun: pid PID (subprocess 1): Signal 9\n"},
        {"parent:remove:1:fail:sem:batonrun.w3",
         1,
         upto(12, ""),
         "batonrun: sem:batonrun.w3: remove: Input/output error\n",
         "",
         {"sem.batonrun.w3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        options opt;
        opt.env = {std::string("USEM_FAULT=") + c.fault};
        outcome o = run(opt);
        EXPECT_TRUE(exited(o, c.status)) << o.status;
        if (c.more.empty()) {
            EXPECT_EQ(o.out, c.out);
        } else {
            std::string most = c.out + c.more;
            EXPECT_TRUE(o.out.size() >= c.out.size() && most.compare(0, o.out.size(), o.out) == 0)
                << o.out;
        }
        EXPECT_TRUE(matches(o.err, c.err)) << o.err;
        EXPECT_EQ(leftovers(), c.left);
        removenames();
    }
}

TEST_F(Batonrun, AChildKilledInTheMiddleIsReportedAndEverythingStops) {
    // Child 2 stops itself before its fifth turn; the test kills it there.
    pid_t victim = 0;
    options opt;
    opt.env = {"USEM_FAULT=child:read:5:stop:sem:batonrun.g2"};
    opt.meanwhile = [&](pid_t parent) {
        if (victim != 0) {
            return;
        }
        std::string path =
            "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
        std::ifstream children(path);
        for (pid_t child; children >> child;) {
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string line;
            std::getline(stat, line);
            size_t paren = line.rfind(')');
            if (paren != std::string::npos && line.compare(paren, 3, ") T") == 0) {
                victim = child;
                kill(child, SIGKILL);
            }
        }
    };
    outcome o = run(opt);
    ASSERT_NE(victim, 0) << "no child stopped";
    EXPECT_TRUE(o.finished);
    EXPECT_TRUE(exited(o, 1)) << o.status;
    EXPECT_EQ(o.out, upto(5, "Nitwit! Nitwit! Blubber! Blubber! Oddment! "));
    EXPECT_EQ(o.err, "batonrun: pid " + std::to_string(victim) + " (subprocess 2): Signal 9\n");
    EXPECT_EQ(leftovers(), std::set<std::string>{});
}

TEST_F(Batonrun, ASecondRunMeanwhileIsRefusedAndTouchesNothing) {
    // Child 2 of the first run stops itself before its fifth turn; while it stands still,
    // a second run starts.
    options opt;
    opt.env = {"USEM_FAULT=child:read:5:stop:sem:batonrun.g2"};
    bool tried = false;
    opt.meanwhile = [&](pid_t parent) {
        std::ifstream children("/proc/" + std::to_string(parent) + "/task/" +
                               std::to_string(parent) + "/children");
        for (pid_t child; children >> child;) {
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string line;
            std::getline(stat, line);
            size_t paren = line.rfind(')');
            if (paren == std::string::npos || line.compare(paren, 3, ") T") != 0) {
                continue;
            }
            // The second scenario's child 2 stops as well: it just goes on.
            if (tried) {
                kill(child, SIGCONT);
                continue;
            }
            tried = true;
            // The others go on until the parent has handed child 2 its baton and waits for
            // it: only from then on does nothing change until child 2 goes on.
            auto handed = [](const std::string &text) {
                size_t at = text.find("sem.batonrun.g2 inode");
                size_t end = text.find('\n', at);
                return at != std::string::npos && end != std::string::npos &&
                       text.compare(end - 8, 8, " count 1") == 0;
            };
            std::string before = snapshot();
            for (int i = 0; i < 5000 && !handed(before); ++i) {
                usleep(1000);
                before = snapshot();
            }
            EXPECT_TRUE(handed(before)) << before;
            outcome second = run(options{});
            EXPECT_TRUE(exited(second, 1)) << second.status;
            EXPECT_EQ(second.out, "");
            EXPECT_EQ(second.err, REFUSAL);
            EXPECT_EQ(snapshot(), before);
            EXPECT_EQ(leftovers().size(), 8u);
            kill(child, SIGCONT);
        }
    };
    outcome first = run(opt);
    ASSERT_TRUE(tried) << "no child stopped";
    EXPECT_TRUE(exited(first, 0)) << first.status;
    EXPECT_EQ(first.out, TRANSCRIPT);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(leftovers(), std::set<std::string>{});
}

TEST_F(Batonrun, RunsStartedTogetherEitherPassOrAreRefused) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::vector<background> runs(3);
        int passed = 0;
        for (background &b : runs) {
            int status = b.wait();
            std::string out = b.text("out");
            std::string err = b.text("err");
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                ++passed;
                EXPECT_EQ(out, TRANSCRIPT);
                EXPECT_EQ(err, "");
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
                EXPECT_EQ(out, "");
                EXPECT_EQ(err, REFUSAL);
            }
        }
        EXPECT_GE(passed, 1);
        EXPECT_EQ(leftovers(), std::set<std::string>{});
    }
}

TEST_F(Batonrun, AParentKilledAtAnyMomentLeavesNoChildAndTheNextRunPasses) {
    std::mt19937 random(20261220);
    for (int sig : {SIGKILL, SIGINT, SIGTERM, SIGHUP}) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            SCOPED_TRACE(std::string(strsignal(sig)) + " attempt " + std::to_string(attempt));
            background b;
            usleep(std::uniform_int_distribution<useconds_t>(0, 12000)(random));
            kill(b.pid, sig); // the parent alone
            int status = b.wait();
            bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (finished) {
                EXPECT_EQ(b.text("out"), TRANSCRIPT);
            } else {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
                EXPECT_EQ(b.text("err"), "");
            }
            EXPECT_FALSE(groupremains(b.pid)) << "a child outlived its parent";
            // Only SIGKILL leaves no time to remove the names; the next run replaces them.
            if (sig != SIGKILL) {
                EXPECT_EQ(leftovers(), std::set<std::string>{});
            }
            expectcleanrun("the next run");
        }
    }
}

TEST_F(Batonrun, AClosedPipeEndsTheRunWithStatusOne) {
    std::mt19937 random(1220);
    int broken = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        int outs[2];
        ASSERT_EQ(pipe(outs), 0);
        int errs[2];
        ASSERT_EQ(pipe(errs), 0);
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            dup2(outs[1], 1);
            dup2(errs[1], 2);
            close(outs[0]);
            unsetenv("USEM_FAULT");
            execl(getenv("BATONRUN"), "batonrun", static_cast<char *>(nullptr));
            _exit(127);
        }
        setpgid(pid, pid);
        close(outs[1]);
        close(errs[1]);
        // Read a few bytes, as a reader that wants only the first line, then go away.
        size_t want = std::uniform_int_distribution<size_t>(0, 120)(random);
        char byte;
        for (size_t got = 0; got < want && read(outs[0], &byte, 1) == 1; ++got) {
        }
        close(outs[0]);
        std::string err;
        char buf[512];
        for (ssize_t n; (n = read(errs[0], buf, sizeof buf)) > 0;) {
            err.append(buf, static_cast<size_t>(n));
        }
        close(errs[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            ++broken;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            EXPECT_NE(err.find("batonrun: standard output: Broken pipe\n"), std::string::npos)
                << err;
        }
        EXPECT_FALSE(groupremains(pid)) << "a child outlived its parent";
        EXPECT_EQ(leftovers(), std::set<std::string>{});
    }
    EXPECT_GT(broken, 0) << "no run met the closed pipe";
    expectcleanrun("after the closed pipes");
}

// What an interrupted run, a crash or another user may leave under a name.
TEST_F(Batonrun, LeftoverObjectsOfAnyShapeAreReplacedOrNamed) {
    const std::string g0 = hostfile("sem.batonrun.g0");
    const std::string w3 = hostfile("sem.batonrun.w3");
    const auto fullcount = [](const std::string &file) {
        sem_t *sem = sem_open(hostsemname(file).c_str(), O_CREAT | O_EXCL, 0600,
                              static_cast<unsigned>(SEM_VALUE_MAX));
        return sem != SEM_FAILED && sem_close(sem) == 0;
    };
    struct {
        const char *shape;
        std::function<bool()> make;
    } cases[] = {
        {"empty file", [&] { return creat(g0.c_str(), 0600) >= 0; }},
        {"short file",
         [&] {
             int fd = creat(w3.c_str(), 0600);
             return fd >= 0 && write(fd, "x", 1) == 1 && close(fd) == 0;
         }},
        {"fifo", [&] { return mkfifo(g0.c_str(), 0600) == 0; }},
        {"symbolic link", [&] { return symlink("/dev/zero", w3.c_str()) == 0; }},
        {"link to a device", [&] { return symlink("/dev/null", g0.c_str()) == 0; }},
        {"unreadable file", [&] { return creat(g0.c_str(), 0) >= 0; }},
        {"full counts on every name",
         [&] {
             for (const char *name : NAMES) {
                 if (!fullcount(std::string("sem.") + (name + 4))) {
                     return false;
                 }
             }
             return true;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shape);
        ASSERT_TRUE(c.make()) << strerror(errno);
        expectcleanrun(c.shape);
        removenames();
    }

    // A directory cannot be replaced: the run names it and leaves it, and nothing else.
    ASSERT_EQ(mkdir(w3.c_str(), 0700), 0);
    outcome o = run(options{});
    EXPECT_TRUE(exited(o, 1)) << o.status;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "batonrun: sem:batonrun.w3: create: Is a directory\n");
    EXPECT_EQ(leftovers(), std::set<std::string>{"sem.batonrun.w3"});
    rmdir(w3.c_str());
}

TEST_F(Batonrun, StartsWithoutStandardOutputOrError) {
    // Nothing the run opens may become its standard output or error.
    options quiet;
    quiet.closed = {1};
    outcome o = run(quiet);
    EXPECT_TRUE(exited(o, 0)) << o.status << " " << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(leftovers(), std::set<std::string>{});

    options silent;
    silent.closed = {2};
    silent.env = {"USEM_FAULT=parent:write:3:fail:sem:batonrun.g1"};
    o = run(silent);
    EXPECT_TRUE(exited(o, 1)) << o.status;
    EXPECT_EQ(o.out, upto(3, "Nitwit! "));
    EXPECT_EQ(leftovers(), std::set<std::string>{});
    struct stat st {};
    ASSERT_EQ(stat(LOCKFILE.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(Batonrun, AFailedForkLeavesNoNameBehind) {
    // The leak checker forks at exit, which is forbidden here.
    options opt;
    opt.env = {"ASAN_OPTIONS=detect_leaks=0"};
    opt.nofork = true;
    outcome o = run(opt);
    EXPECT_TRUE(exited(o, 1)) << o.status;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "batonrun: fork: Resource temporarily unavailable\n");
    EXPECT_EQ(leftovers(), std::set<std::string>{});
}

TEST_F(Batonrun, AnOutputFailureIsReported) {
    options opt;
    opt.out = sink::file;
    opt.devout = "/dev/full";
    outcome o = run(opt);
    EXPECT_TRUE(exited(o, 1)) << o.status;
    EXPECT_EQ(o.err, "batonrun: standard output: No space left on device\n");
    EXPECT_EQ(leftovers(), std::set<std::string>{});
}

} // namespace
