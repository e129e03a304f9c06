// The check before a change, in process: its verdicts, and the caller's device afterwards
// still open, unchanged and locked, whatever way the check ended.
#include "precheck.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Another program's view: may it take the exclusive lock?
bool lockable(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

TEST(Precheck, GivesTheCheckersVerdictAndLeavesTheDeviceOpenAndLocked) {
    kit::TempDir tmp;
    std::string img = tmp.file("vol.img");
    const struct {
        const char *name;
        void (*damage)(kit::Image &);
        ochre::PrecheckVerdict verdict;
        const char *why;
    } cases[] = {
        {"clean", nullptr, ochre::PrecheckVerdict::Clean, ""},
        {"link count", [](kit::Image &i) { i.set_inode_linkcount(i.ino("a/f"), 3); },
         ochre::PrecheckVerdict::Damaged, ""},
        {"no magic", [](kit::Image &i) { i.fill_block(0, 0); }, ochre::PrecheckVerdict::Failed,
         "Not an ochre filesystem"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kit::VolumeBuilder b("vol");
        b.file("a/f", 3000, 0x11);
        b.build(img);
        if (c.damage != nullptr) {
            kit::Image i = kit::Image::open(img);
            c.damage(i);
            i.sync();
        }
        std::vector<uint8_t> before = kit::Image::open(img).snapshot();
        std::unique_ptr<ochre::BlockDev> dev;
        ASSERT_TRUE(ochre::blockdev_open(img.c_str(), ochre::DevAccess::ReadWrite, &dev).ok());
        std::string why;
        EXPECT_EQ(ochre::precheck_run(*dev, &why), c.verdict);
        EXPECT_EQ(why, c.why);
        EXPECT_FALSE(lockable(img)) << "the check released the caller's lock";
        unsigned char block[512];
        EXPECT_TRUE(dev->read(1, block).ok());
        EXPECT_TRUE(kit::Image::open(img).changed_blocks(before).empty());
        EXPECT_TRUE(dev->close().ok());
        EXPECT_TRUE(lockable(img));
    }
}

int atexitfd = -1;

// A check that stops at once must end its child without the caller's atexit handlers, which
// would otherwise run twice: here one that writes to a pipe, in a process that itself ends
// by _exit, so any byte read comes from the checker's child.
TEST(Precheck, AFatalStopRunsNoneOfTheCallersExitHandlers) {
    kit::TempDir tmp;
    std::string img = tmp.file("vol.img");
    kit::VolumeBuilder("vol").build(img);
    {
        kit::Image i = kit::Image::open(img);
        i.fill_block(0, 0);
        i.sync();
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        atexitfd = fds[1];
        atexit([] { (void)!write(atexitfd, "x", 1); });
        std::unique_ptr<ochre::BlockDev> dev;
        std::string why;
        int status = ochre::blockdev_open(img.c_str(), ochre::DevAccess::ReadWrite, &dev).ok()
                         ? ochre::precheck_status(*dev, false, &why)
                         : -2;
        _exit(status == 3 && why == "Not an ochre filesystem" ? 0 : 1);
    }
    close(fds[1]);
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the check did not stop at once";
    EXPECT_EQ(n, 0) << "an exit handler of the caller ran in the checker's child";
}

} // namespace
