// Runs ochremount for the tests: start it on an image, wait for the mount, unmount or kill it.
#pragma once

#include <string>
#include <sys/types.h>

namespace mounttest {

// Empty when this host can mount through FUSE (/dev/fuse opens, fusermount3 is there);
// otherwise the reason, for GTEST_SKIP.
std::string fuse_unusable_reason();

// $OCHREMOUNT, set by CTest.
std::string mount_program();

// A directory for reference trees, on a tmpfs where the host has one (/dev/shm), removed
// with its contents when the object goes.
class RefDir {
  public:
    RefDir();
    RefDir(const RefDir &) = delete;
    RefDir &operator=(const RefDir &) = delete;
    ~RefDir();
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// One ochremount process in the foreground (-f), its output in a log file beside the image.
class Mount {
  public:
    Mount() = default;
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;
    // Unmounts (lazily) and reaps whatever is still running.
    ~Mount();

    // Starts ochremount [extra...] -f image mountpoint and waits until the mount is live.
    // Returns false with *why when the program ended first or the mount never appeared.
    bool start(const std::string &image, const std::string &mountpoint, std::string *why,
               const std::string &extra = "");
    // fusermount3 -u, then waits for the process: true when it ended with status 0.
    bool stop(std::string *why);
    // SIGKILL, reap, and detach the dead mount.
    void kill();
    pid_t pid() const { return pid_; }
    // The process's peak resident memory in KiB (VmHWM), while it runs; -1 if unknown.
    long peak_kib() const;
    std::string log() const;

  private:
    pid_t pid_ = -1;
    std::string mountpoint_;
    std::string logpath_;
};

// Runs a command through /bin/sh -c; returns its exit status (or -1), output in *out.
int shell(const std::string &command, std::string *out = nullptr);

} // namespace mounttest
