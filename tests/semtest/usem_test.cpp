// The "sem:" stand-in across real processes: every process here is a fork of the test.
#include "usem.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs body in a forked child and gives its exit status (-1 if it did not exit).
int inchild(const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Usem : public testing::Test {
  protected:
    // A name of its own for each test process, so that parallel runs never meet.
    std::string fresh() {
        std::string name =
            "sem:usemtest." + std::to_string(getpid()) + "." + std::to_string(names_.size());
        names_.push_back(name);
        return name;
    }

    // The host's name of a semaphore: "/NAME" for "sem:NAME". Built by appending, as
    // "/" + string makes GCC 12 report a false overlap in optimised builds.
    static std::string hostname(const std::string &name) {
        return std::string(1, '/').append(name, 4);
    }

    // The count as the host's semaphore holds it.
    static int count(const std::string &name) {
        sem_t *sem = sem_open(hostname(name).c_str(), 0);
        if (sem == SEM_FAILED) {
            return -1;
        }
        int value = -1;
        sem_getvalue(sem, &value);
        sem_close(sem);
        return value;
    }

    static int create(const std::string &name) {
        return hostsem::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    }

    static bool post(int fd, int times) {
        char byte = 'x';
        for (int i = 0; i < times; ++i) {
            if (hostsem::write(fd, &byte, 1) != 1) {
                return false;
            }
        }
        return true;
    }

    void TearDown() override {
        for (const std::string &name : names_) {
            hostsem::remove(name.c_str());
        }
    }

  private:
    std::vector<std::string> names_;
};

TEST_F(Usem, CreationWithTruncationGivesZeroForNewAndExistingNames) {
    std::string name = fresh();
    int fd = create(name);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(count(name), 0);
    ASSERT_TRUE(post(fd, 3));
    ASSERT_EQ(count(name), 3);

    // Opening with creation alone keeps the count; truncation by another process puts a
    // new semaphore at zero under the name, while this process's descriptor keeps the old.
    EXPECT_EQ(inchild([&] {
                  int again = hostsem::open(name.c_str(), O_RDWR | O_CREAT, 0600);
                  return again >= 0 && hostsem::close(again) == 0 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(count(name), 3);
    EXPECT_EQ(inchild([&] {
                  int again = create(name);
                  return again >= 0 && hostsem::close(again) == 0 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(count(name), 0);
    ASSERT_TRUE(post(fd, 1));
    EXPECT_EQ(count(name), 0);
    EXPECT_EQ(hostsem::close(fd), 0);

    // The semaphore outlives the descriptor that created it.
    int later = hostsem::open(name.c_str(), O_RDWR);
    ASSERT_GE(later, 0) << strerror(errno);
    ASSERT_TRUE(post(later, 2));
    EXPECT_EQ(hostsem::close(later), 0);
    EXPECT_EQ(count(name), 2);
}

// The host's file for a name, where a crash or a hostile user may leave anything.
std::string hostfile(const std::string &name) {
    return "/dev/shm/sem." + name.substr(4);
}

TEST_F(Usem, LeftoversOfAnyShapeAreReplacedByTruncationAndRefusedOtherwise) {
    struct {
        const char *shape;
        std::function<bool(const std::string &)> make;
        int error; // of an open without truncation
    } cases[] = {
        {"empty file", [](const std::string &p) { return creat(p.c_str(), 0600) >= 0; }, EINVAL},
        {"short file",
         [](const std::string &p) {
             int fd = creat(p.c_str(), 0600);
             return fd >= 0 && ::write(fd, "abc", 3) == 3 && ::close(fd) == 0;
         },
         EINVAL},
        {"directory", [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; }, EISDIR},
        {"fifo", [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; }, EINVAL},
        {"symbolic link", [](const std::string &p) { return symlink("/dev/zero", p.c_str()) == 0; },
         EINVAL},
        // The largest count: taking it to zero one unit at a time would take seconds.
        {"full count",
         [](const std::string &p) {
             std::string name = std::string(1, '/').append(p, std::string("/dev/shm/sem.").size());
             sem_t *sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600,
                                   static_cast<unsigned>(SEM_VALUE_MAX));
             return sem != SEM_FAILED && sem_close(sem) == 0;
         },
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shape);
        std::string name = fresh();
        ASSERT_TRUE(c.make(hostfile(name))) << strerror(errno);
        for (int flags : {O_RDWR, O_RDWR | O_CREAT}) {
            errno = 0;
            int fd = hostsem::open(name.c_str(), flags, 0600);
            if (c.error == 0) {
                EXPECT_GE(fd, 0) << strerror(errno);
                EXPECT_EQ(count(name), SEM_VALUE_MAX);
                hostsem::close(fd);
            } else {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, c.error);
            }
        }
        int fd = create(name);
        if (std::string(c.shape) == "directory") {
            // A directory cannot be removed as a file; the caller names it in its message.
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, EISDIR);
            rmdir(hostfile(name).c_str());
            continue;
        }
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(count(name), 0);
        ASSERT_TRUE(post(fd, 1));
        EXPECT_EQ(count(name), 1);
        EXPECT_EQ(hostsem::close(fd), 0);
    }
}

TEST_F(Usem, HoldIsExclusiveAcrossProcessesAndEndsWithItsLastHolder) {
    std::string prefix = fresh() + ".";
    std::string lockfile = "/dev/shm/semlock." + prefix.substr(4);
    int held = hostsem::hold(prefix.c_str());
    ASSERT_GE(held, 0) << strerror(errno);
    const auto othertries = [&] {
        return inchild([&] {
            // A process of its own: not a fork that inherited the lock's descriptor.
            for (int fd = 3; fd < 1024; ++fd) {
                ::close(fd);
            }
            int fd = hostsem::hold(prefix.c_str());
            if (fd >= 0) {
                return 0;
            }
            return errno == EWOULDBLOCK ? 1 : 2;
        });
    };
    EXPECT_EQ(othertries(), 1);
    // A child forked from the holder keeps the lock after the holder lets go.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[1]);
        char byte;
        _exit(::read(ready[0], &byte, 1) >= 0 ? 0 : 1);
    }
    ::close(ready[0]);
    EXPECT_EQ(::close(held), 0);
    EXPECT_EQ(othertries(), 1);
    ::close(ready[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(othertries(), 0);
    ::unlink(lockfile.c_str());

    // A lock file that is not a file is refused.
    ASSERT_EQ(mkdir(lockfile.c_str(), 0700), 0);
    errno = 0;
    EXPECT_EQ(hostsem::hold(prefix.c_str()), -1);
    EXPECT_TRUE(errno == EINVAL || errno == EISDIR) << strerror(errno);
    rmdir(lockfile.c_str());
}

TEST_F(Usem, AnotherProcessReachesTheSameSemaphoreByName) {
    std::string name = fresh();
    int fd = create(name);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(inchild([&] {
                  int own = hostsem::open(name.c_str(), O_RDWR);
                  return own >= 0 && post(own, 2) && hostsem::close(own) == 0 ? 0 : 1;
              }),
              0);
    char byte;
    EXPECT_EQ(hostsem::read(fd, &byte, 1), 1);
    EXPECT_EQ(hostsem::read(fd, &byte, 1), 1);
    EXPECT_EQ(count(name), 0);
    EXPECT_EQ(hostsem::close(fd), 0);
}

TEST_F(Usem, AnInheritedDescriptorReachesTheSameSemaphore) {
    std::string name = fresh();
    int fd = create(name);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(post(fd, 1));
    // The child takes the parent's signal and gives back two.
    EXPECT_EQ(inchild([&] {
                  char byte;
                  return hostsem::read(fd, &byte, 1) == 1 && post(fd, 2) ? 0 : 1;
              }),
              0);
    EXPECT_EQ(count(name), 2);
    EXPECT_EQ(hostsem::close(fd), 0);
}

TEST_F(Usem, ABlockedReadIsWokenByAnotherProcessWrite) {
    std::string name = fresh();
    int fd = create(name);
    ASSERT_GE(fd, 0) << strerror(errno);
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        char byte;
        _exit(hostsem::read(fd, &byte, 1) == 1 ? 0 : 1);
    }
    usleep(200000);
    int status = 0;
    EXPECT_EQ(waitpid(reader, &status, WNOHANG), 0) << "the read did not wait at count zero";

    // The writer is a third process, with a descriptor of its own.
    EXPECT_EQ(inchild([&] {
                  int own = hostsem::open(name.c_str(), O_WRONLY);
                  return own >= 0 && post(own, 1) ? 0 : 1;
              }),
              0);
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(count(name), 0);
    EXPECT_EQ(hostsem::close(fd), 0);
}

TEST_F(Usem, WritesNeverBlock) {
    std::string name = fresh();
    int fd = create(name);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(inchild([&] { return post(fd, 1000) ? 0 : 1; }), 0);
    EXPECT_EQ(count(name), 1000);
    EXPECT_EQ(hostsem::close(fd), 0);
}

TEST_F(Usem, RemoveDeletesTheNameButNotAnOpenSemaphore) {
    std::string name = fresh();
    int fd = create(name);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(hostsem::remove(name.c_str()), 0);
    errno = 0;
    EXPECT_EQ(hostsem::open(name.c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(hostsem::remove(name.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);

    // As for files, the descriptor still works after its name is gone.
    char byte;
    ASSERT_TRUE(post(fd, 1));
    EXPECT_EQ(hostsem::read(fd, &byte, 1), 1);
    EXPECT_EQ(hostsem::close(fd), 0);
}

TEST_F(Usem, AMissingNameWithoutCreationIsNotFound) {
    std::string name = fresh();
    errno = 0;
    EXPECT_EQ(hostsem::open(name.c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(count(name), -1) << "a failed open must not create the name";
}

TEST_F(Usem, InvalidNamesAreRefused) {
    // The host keeps "sem.NAME" in a directory, so NAME may hold at most 251 bytes.
    std::string longest = fresh();
    longest.resize(4 + 251, 'x');
    struct {
        std::string path;
        int error;
    } cases[] = {
        {"sem:", EINVAL},
        {"sem:a/b", EINVAL},
        {"sem:/" + longest.substr(4, 20), EINVAL},
        {"sem:" + longest.substr(4, 20) + "/", EINVAL},
        {longest + "y", ENAMETOOLONG},
        {longest + std::string(300, 'y'), ENAMETOOLONG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(hostsem::open(c.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600), -1);
        EXPECT_EQ(errno, c.error);
        errno = 0;
        EXPECT_EQ(hostsem::remove(c.path.c_str()), -1);
        EXPECT_EQ(errno, c.error);
    }

    int fd = create(longest);
    ASSERT_GE(fd, 0) << "the longest name the host allows: " << strerror(errno);
    EXPECT_EQ(hostsem::close(fd), 0);
    EXPECT_EQ(hostsem::remove(longest.c_str()), 0);
}

TEST_F(Usem, AccessModeLimitsTheCalls) {
    std::string name = fresh();
    int fd = create(name);
    ASSERT_GE(fd, 0) << strerror(errno);
    int reader = hostsem::open(name.c_str(), O_RDONLY);
    int writer = hostsem::open(name.c_str(), O_WRONLY);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    char byte = 0;
    errno = 0;
    EXPECT_EQ(hostsem::write(reader, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(hostsem::read(writer, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(count(name), 0);
    EXPECT_EQ(hostsem::write(writer, &byte, 1), 1);
    EXPECT_EQ(hostsem::read(reader, &byte, 1), 1);
    for (int d : {fd, reader, writer}) {
        EXPECT_EQ(hostsem::close(d), 0);
    }
    // A closed semaphore descriptor is gone, as a file's would be.
    errno = 0;
    EXPECT_EQ(hostsem::read(fd, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(UsemOtherPaths, FilesAndDescriptorsReachTheHostUnchanged) {
    std::string base =
        std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/usemtest.XXXXXX";
    ASSERT_NE(mkdtemp(base.data()), nullptr) << strerror(errno);
    // A "sem:" that does not begin the path is part of an ordinary file name.
    std::string file = base + "/sem:plain";
    int fd = hostsem::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(hostsem::write(fd, "abc", 3), 3);
    EXPECT_EQ(hostsem::close(fd), 0);
    fd = hostsem::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    EXPECT_EQ(hostsem::read(fd, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(hostsem::close(fd), 0);
    errno = 0;
    EXPECT_EQ(hostsem::close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(hostsem::remove(file.c_str()), 0);
    struct stat st;
    EXPECT_NE(stat(file.c_str(), &st), 0);
    errno = 0;
    EXPECT_EQ(hostsem::open(file.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);

    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    EXPECT_EQ(hostsem::write(ends[1], "hello", 5), 5);
    EXPECT_EQ(hostsem::close(ends[1]), 0);
    EXPECT_EQ(hostsem::read(ends[0], buf, sizeof buf), 5);
    EXPECT_EQ(hostsem::read(ends[0], buf, sizeof buf), 0);
    EXPECT_EQ(hostsem::close(ends[0]), 0);
    // remove takes an empty directory too, as the host's remove does.
    EXPECT_EQ(hostsem::remove(base.c_str()), 0);
}

} // namespace
