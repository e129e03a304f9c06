/*
 * Runs one ochremount child at a time for a test: it is forked and run in the foreground, polled
 * until its mount point is live, then ended by an unmount or by SIGKILL. The shared state is pid_,
 * above 0 while there is a child to reap, so start comes before stop, kill and peak_kib. The child
 * writes to a log beside the image, and failure messages quote it.
 */
#include "mount_harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mounttest {

namespace {

bool mount_islive(const std::string &mountpoint) {
    struct stat mp, parent;
    if (stat(mountpoint.c_str(), &mp) != 0) {
        return false;
    }
    // From the root of a mounted volume, ".." leads to the directory that holds the mount point.
    // The two device numbers are equal before the mount and differ after it, so mountpoint must
    // not already be a mount when start polls it.
    std::string up = mountpoint + "/..";
    if (stat(up.c_str(), &parent) != 0) {
        return false;
    }
    return mp.st_dev != parent.st_dev;
}

// Waits for pid to end, at most timeout; returns its wait status or -1 on timeout.
int mount_reap(pid_t pid, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            return status;
        }
        // An interrupted wait is tried again; any other error, such as no such child, gives -1
        // just as a timeout does.
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > until) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

std::string fuse_unusable_reason() {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return std::string("FUSE is not usable here: /dev/fuse: ") + strerror(errno);
    }
    close(fd);
    if (shell("command -v fusermount3 >/dev/null 2>&1") != 0) {
        return "FUSE is not usable here: fusermount3 is not installed";
    }
    if (mount_program().empty()) {
        return "ochremount is not part of this build";
    }
    return {};
}

std::string mount_program() {
    const char *p = getenv("OCHREMOUNT");
    return p != nullptr ? p : "";
}

RefDir::RefDir() {
    std::string base = "/dev/shm";
    struct stat st;
    if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(base.c_str(), W_OK) != 0) {
        const char *t = getenv("TMPDIR");
        // An empty TMPDIR counts as unset.
        base = t != nullptr && *t != '\0' ? t : "/tmp";
    }
    std::string tmpl = base + "/ochre-ref-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl then holds the real name.
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + tmpl + ": " + strerror(errno));
    }
    path_ = tmpl;
}

RefDir::~RefDir() {
    std::error_code ec;
    // With ec, a failed removal is not thrown out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

int shell(const std::string &command, std::string *out) {
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    // Reads to end of file before pclose, so output larger than the pipe holds cannot stall the
    // command.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        text.append(buf, n);
    }
    int status = pclose(p);
    if (out != nullptr) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Mount::~Mount() {
    if (pid_ > 0) {
        // The lazy unmount detaches even a busy mount; a process that has not ended 10 s later is
        // killed and reaped.
        shell("fusermount3 -u -z '" + mountpoint_ + "'");
        if (mount_reap(pid_, std::chrono::seconds(10)) < 0) {
            ::kill(pid_, SIGKILL);
            mount_reap(pid_, std::chrono::seconds(10));
        }
    }
}

bool Mount::start(const std::string &image, const std::string &mountpoint, std::string *why,
                  const std::string &extra) {
    mountpoint_ = mountpoint;
    logpath_ = image + ".mountlog";
    std::string program = mount_program();
    pid_ = fork();
    if (pid_ < 0) {
        *why = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        // Appending keeps the messages of earlier mounts of the same image, so log() returns those
        // too.
        int fd = open(logpath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<std::string> words = {program};
        // Splits at white space with no quoting: "-o ro" gives ochremount -o ro -f image
        // mountpoint.
        std::istringstream in(extra);
        for (std::string w; in >> w;) {
            words.push_back(w);
        }
        words.insert(words.end(), {"-f", image, mountpoint});
        std::vector<char *> argv;
        for (auto &w : words) {
            // These pointers refer into words, which must not change from here on.
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and buffers copied from the
        // parent, which then reports status 127.
        _exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!mount_islive(mountpoint)) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // Already reaped, so the destructor must not signal or wait for this pid.
            pid_ = -1;
            *why = "ochremount ended before mounting (" +
                   (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status))) +
                   "): " + log();
            return false;
        }
        if (std::chrono::steady_clock::now() > until) {
            *why = "the mount did not appear within 10 s: " + log();
            // pid_ stays set, so the destructor still unmounts and ends the process.
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool Mount::stop(std::string *why) {
    if (pid_ <= 0) {
        *why = "not running";
        return false;
    }
    std::string out;
    // A mount still busy right after the last close gets a few more tries.
    int rc = -1;
    for (int i = 0; i < 50 && rc != 0; i++) {
        rc = shell("fusermount3 -u '" + mountpoint_ + "'", &out);
        if (rc != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (rc != 0) {
        *why = "fusermount3 -u failed: " + out;
        return false;
    }
    int status = mount_reap(pid_, std::chrono::seconds(30));
    pid_ = -1;
    if (status < 0) {
        *why = "ochremount did not end after the unmount";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "ochremount ended with " +
               (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                  : "signal " + std::to_string(WTERMSIG(status))) +
               ": " + log();
        return false;
    }
    return true;
}

void Mount::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // The process is dead before the unmount, so it gets no chance to finish pending work.
        mount_reap(pid_, std::chrono::seconds(10));
        pid_ = -1;
        shell("fusermount3 -u -z '" + mountpoint_ + "'");
    }
}

long Mount::peak_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // Skips the 6 characters of "VmHWM:"; strtol passes over the blanks and stops at the
            // unit.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

std::string Mount::log() const {
    std::ifstream in(logpath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace mounttest
