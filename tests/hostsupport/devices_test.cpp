// Block devices, mounts and full file systems: these tests need root, loop devices and mount
// namespaces, and say plainly that they were skipped where the machine has none.
#include "blockdev.h"
#include "hostsupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using ochre::BlockDev;
using ochre::DevAccess;
using ochre::Status;

// Exit status of the forked child when it cannot get a private mount namespace. It has to differ
// from 0, where the result text was sent, and from 1, where sending it failed.
constexpr int SKIPPED = 77;

// Output of a shell command, without its last newline; empty when it failed.
std::string command(const std::string &cmd) {
    FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) {
        return {};
    }
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    // pclose gives the shell's wait status. Output already collected is dropped when that is not
    // zero, so a tool that prints something and then fails looks to callers like one that printed
    // nothing.
    if (pclose(p) != 0) {
        return {};
    }
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// Runs body in a child with a mount namespace of its own, so that whatever it mounts goes
// away with it. body returns "" or what went wrong. Returns that, or "skipped".
std::string inmountnamespace(const std::function<std::string()> &body) {
    int fds[2];
    // After fork the child has its own copy of memory, so its result string travels back through
    // this pipe. Bodies return text because a test macro failing in the child would not fail the
    // parent's test.
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The mounts are made private, recursively, before body runs: with shared propagation,
        // what it mounts could still appear in the parent's namespace. Both calls need privileges,
        // and refusal of either one counts as a skip.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(SKIPPED);
        }
        std::string result = body();
        // An empty result writes zero bytes, which is no error, so the parent simply meets end of
        // file.
        if (write(fds[1], result.data(), result.size()) < 0) {
            _exit(1);
        }
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run and be flushed twice.
        _exit(0);
    }
    // The parent must drop its copy of the write end, or the loop below would never see end of
    // file.
    close(fds[1]);
    std::string result;
    char buf[512];
    ssize_t n;
    // Reading comes before waitpid, since a child whose result overfills the pipe blocks in write
    // until somebody reads.
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        result.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == SKIPPED) {
        return "skipped";
    }
    // The added text keeps the result from being empty here, so a caller that compares it with ""
    // fails.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        return result + " (child ended with wait status " + std::to_string(st) + ")";
    }
    return result;
}

std::string describe(const Status &st) {
    return st.ok() ? "success" : st.message;
}

// Loop devices belong to the whole system and outlive the process, so the fixture records each one
// it attaches and gives it back itself.
class Devices : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/devices.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // Devices are detached before the directory holding their backing files is deleted. This
        // also runs after a skip or a failed assertion.
        for (const std::string &loop : loops) {
            command("losetup -d " + loop);
        }
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    std::string makeimage(const std::string &name, size_t bytes) {
        std::string path = dir + "/" + name;
        std::string data(bytes, '\x33');
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(bytes));
        close(fd);
        return path;
    }

    // Binds a loop device to path; empty when the machine has none to give.
    std::string attach(const std::string &path) {
        std::string loop = command("losetup -f --show '" + path + "'");
        if (!loop.empty()) {
            loops.push_back(loop);
        }
        return loop;
    }

    std::string dir;
    std::vector<std::string> loops;
};

Status tryopen(const std::string &path, DevAccess access, std::unique_ptr<BlockDev> *dev) {
    return ochre::blockdev_open(path.c_str(), access, dev);
}

// One image is reached by its file, its loop device and a second node, and each step depends on
// which handle is still open from the step before.
TEST_F(Devices, ABlockDeviceIsWrittenThroughOnePathOnly) {
    // 1 << 20 bytes make 2048 blocks of 512, so the last valid block is 2047.
    std::string img = makeimage("img", 1 << 20);
    std::string loop = attach(img);
    if (loop.empty()) {
        GTEST_SKIP() << "skipped: no loop device can be set up here (needs root and losetup)";
    }
    std::unique_ptr<BlockDev> dev, other;
    // The file behind the loop device is refused for writing, not for reading.
    Status st = tryopen(img, DevAccess::ReadWrite, &other);
    EXPECT_EQ(st.error, EBUSY);
    EXPECT_EQ(st.message, img + ": image is in use as loop device " + loop);
    // This handle stays open on purpose: it is the reader that blocks the next attempt, until
    // other.reset() lets it go.
    st = tryopen(img, DevAccess::ReadOnly, &other);
    EXPECT_TRUE(st.ok()) << st.message;
    // ...and a reader of that file keeps the device from being opened for writing.
    st = tryopen(loop, DevAccess::ReadWrite, &dev);
    EXPECT_EQ(st.message, loop + ": image is in use by another program");
    other.reset();

    st = tryopen(loop, DevAccess::ReadWrite, &dev);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(dev->blocks(), 2048u);
    unsigned char buf[512];
    ASSERT_TRUE(dev->read(2047, buf).ok());
    EXPECT_EQ(buf[0], 0x33);

    // A second node for the same device is the same device.
    struct stat lst;
    ASSERT_EQ(stat(loop.c_str(), &lst), 0);
    std::string node = dir + "/node";
    // The node carries the same device number under another name, so comparing paths alone would
    // not notice the conflict.
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, lst.st_rdev), 0);
    for (const std::string &path : {loop, node}) {
        st = tryopen(path, DevAccess::ReadWrite, &other);
        EXPECT_EQ(st.error, EBUSY) << path;
        EXPECT_EQ(st.message, path + ": image is in use by another program");
    }
    // Closing ends the claim on the device, which the open through the second node then confirms.
    ASSERT_TRUE(dev->close().ok());
    st = tryopen(node, DevAccess::ReadWrite, &other);
    EXPECT_TRUE(st.ok()) << st.message;
}

TEST_F(Devices, AMountedDeviceIsRefusedForWriting) {
    std::string img = makeimage("img", 4 << 20);
    // mke2fs -q prints nothing on success, so the echoed word is what tells success from failure.
    // -F lets it work on a regular file.
    if (command("mke2fs -q -F -t ext2 '" + img + "' && echo made") != "made") {
        GTEST_SKIP() << "skipped: mke2fs is not available";
    }
    std::string loop = attach(img);
    if (loop.empty()) {
        GTEST_SKIP() << "skipped: no loop device can be set up here (needs root and losetup)";
    }
    std::string point = dir + "/mnt";
    ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
    std::string result = inmountnamespace([&]() -> std::string {
        // Even a read-only mount has to keep writers out. The mount exists only in the child's
        // namespace, so the open is tried there too.
        if (mount(loop.c_str(), point.c_str(), "ext2", MS_RDONLY, nullptr) != 0) {
            return std::string("mount failed: ") + strerror(errno);
        }
        std::unique_ptr<BlockDev> dev;
        Status st = tryopen(loop, DevAccess::ReadWrite, &dev);
        std::string expected = loop + ": device is mounted on " + point;
        if (st.error != EBUSY || st.message != expected) {
            return "writing: " + describe(st) + ", not " + expected;
        }
        st = tryopen(loop, DevAccess::ReadOnly, &dev);
        return st.ok() ? "" : "reading: " + st.message;
    });
    if (result == "skipped") {
        GTEST_SKIP() << "skipped: no mount namespace can be made here";
    }
    EXPECT_EQ(result, "");
}

TEST_F(Devices, AFullTmpfsStillReadsAndNothingIsAllocated) {
    std::string fsdir = dir + "/fs";
    ASSERT_EQ(mkdir(fsdir.c_str(), 0700), 0);
    std::string result = inmountnamespace([&]() -> std::string {
        // The size option limits stored data, not file length: the image is 8192 * 512 bytes, or 4
        // MiB, yet fits because only its first 4096 bytes take space.
        if (mount("tmpfs", fsdir.c_str(), "tmpfs", 0, "size=1m") != 0) {
            return "skipped";
        }
        // A sparse image of 8192 blocks: data in blocks 0 to 7, holes elsewhere.
        std::string img = fsdir + "/img";
        int fd = open(img.c_str(), O_CREAT | O_WRONLY, 0644);
        std::string data(8 * 512, '\x5A');
        if (fd < 0 || write(fd, data.data(), data.size()) != 8 * 512 ||
            ftruncate(fd, 8192 * 512) != 0) {
            return "cannot make the image";
        }
        close(fd);
        int filler = open((fsdir + "/filler").c_str(), O_CREAT | O_WRONLY, 0644);
        std::string page(4096, '\0');
        // Writes go on until the file system is full and write fails, so no free space is left for
        // the image to grow into.
        while (write(filler, page.data(), page.size()) > 0) {
        }
        close(filler);
        struct stat before, after;
        stat(img.c_str(), &before);
        for (DevAccess access : {DevAccess::ReadOnly, DevAccess::ReadWrite}) {
            std::unique_ptr<BlockDev> dev;
            Status st = tryopen(img, access, &dev);
            if (!st.ok()) {
                return st.message;
            }
            unsigned char buf[512];
            for (uint32_t b = 0; b < dev->blocks(); b++) {
                st = dev->read(b, buf);
                if (!st.ok()) {
                    return st.message;
                }
                if (buf[0] != (b < 8 ? 0x5A : 0)) {
                    return "block " + std::to_string(b) + " reads wrong";
                }
            }
            st = dev->close();
            if (!st.ok()) {
                return st.message;
            }
        }
        stat(img.c_str(), &after);
        // st_blocks counts allocated 512-byte units, so an equal value shows that the holes stayed
        // holes through both the read-only and the read-write pass.
        if (after.st_blocks != before.st_blocks) {
            return "reading allocated space: " + std::to_string(before.st_blocks) + " -> " +
                   std::to_string(after.st_blocks) + " sectors";
        }
        return "";
    });
    if (result == "skipped") {
        GTEST_SKIP() << "skipped: no tmpfs can be mounted here (needs a mount namespace)";
    }
    EXPECT_EQ(result, "");
}

} // namespace
