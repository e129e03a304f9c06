/*
 * Tests block devices and the fatal disk calls built on them, using image files in a temporary
 * directory made for each test. Images carry the block number in every byte, and the file is also
 * read behind the device's back, so a test can tell what a device reports from what reached the
 * file. Device failures come back as statuses with an errno value and an exact message, while the
 * disk calls end the process with status 3 and therefore run in death tests. The global new and
 * delete are replaced to count allocations.
 */
#include "blockdev.h"
#include "hostsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Counts allocations, so that a test can see what the overlay keeps.
namespace {
// Constant initialization makes the counter usable by allocations that run before main; it is
// atomic because operator new can be called on more than one thread.
std::atomic<uint64_t> allocations{0};
}
#if defined(__GNUC__) && !defined(__clang__)
// The replacement pairs malloc with free itself; GCC sees only the inlined halves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replaces operator new for the whole test program, so the count includes what the library
// containers and the device code allocate.
void *operator new(size_t n) {
    allocations++;
    // malloc(0) may return null, which would pass for exhausted memory, so a request for zero
    // bytes asks for one.
    if (void *p = malloc(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    free(p);
}
// The compiler may call this form when it knows the size; it has to release malloc's memory in the
// same way.
void operator delete(void *p, size_t) noexcept {
    free(p);
}

namespace {

using ochre::BlockDev;
using ochre::DevAccess;
using ochre::Status;

class BlockDevTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl =
            std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/blockdev.XXXXXX";
        // mkdtemp writes the final name over the X characters, so it needs a writable copy with
        // its own terminator.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // An image whose block b holds the byte b in every position.
    std::string makeimage(const std::string &name, uint32_t blocks) {
        std::string path = dir + "/" + name;
        std::vector<unsigned char> data(size_t{blocks} * 512);
        for (size_t i = 0; i < data.size(); i++) {
            // The division gives the block number: bytes 1024 to 1535 become 2. The cast would
            // wrap from block 256 on, beyond the sizes used here.
            data[i] = static_cast<unsigned char>(i / 512);
        }
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(fd);
        return path;
    }

    // Reads through a descriptor of its own and takes no lock, so it also works while a device
    // holds the image. If the open fails, the first read fails as well and the result is empty.
    std::string contents(const std::string &path) {
        std::string data;
        int fd = open(path.c_str(), O_RDONLY);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            data.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        return data;
    }

    std::unique_ptr<BlockDev> opendev(const std::string &path, DevAccess access) {
        std::unique_ptr<BlockDev> dev;
        Status st = ochre::blockdev_open(path.c_str(), access, &dev);
        EXPECT_TRUE(st.ok()) << st.message;
        return dev;
    }

    std::string dir;
};

TEST_F(BlockDevTest, LocksShareReadersAndExcludeAWriter) {
    struct Case {
        DevAccess first, second;
        bool conflict;
    } cases[] = {
        {DevAccess::ReadOnly, DevAccess::ReadOnly, false},
        {DevAccess::ReadOnly, DevAccess::ReadWrite, true},
        {DevAccess::ReadWrite, DevAccess::ReadOnly, true},
        {DevAccess::ReadWrite, DevAccess::ReadWrite, true},
    };
    std::string path = makeimage("img", 4);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.first) << " then " << int(c.second));
        auto holder = opendev(path, c.first);
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder->writable(), c.first == DevAccess::ReadWrite);
        std::unique_ptr<BlockDev> second;
        // Both opens happen in one process, so a conflict here means that the lock belongs to the
        // open and not to the process.
        Status st = ochre::blockdev_open(path.c_str(), c.second, &second);
        if (c.conflict) {
            EXPECT_EQ(st.error, EWOULDBLOCK);
            EXPECT_EQ(st.message, path + ": image is in use by another program");
            EXPECT_EQ(second, nullptr);
        } else {
            EXPECT_TRUE(st.ok()) << st.message;
        }
        second.reset();
        // Closing releases the lock at once.
        EXPECT_TRUE(holder->close().ok());
        // The holder is closed but not yet destroyed, so this open shows that close() gives up the
        // lock without waiting for the destructor.
        auto after = opendev(path, c.second);
        EXPECT_NE(after, nullptr);
    }
}

TEST_F(BlockDevTest, OpenFailuresNameTheImageAndTheError) {
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A directory is refused in two ways: the system rejects opening it for writing with EISDIR,
    // while opening it for reading works and the check of the file type then gives EINVAL.
    struct Case {
        std::string path;
        DevAccess access;
        int error;
        std::string message;
    } cases[] = {
        {dir + "/none", DevAccess::ReadOnly, ENOENT,
         dir + "/none: cannot open image: No such file or directory"},
        {dir, DevAccess::ReadWrite, EISDIR, dir + ": cannot open image: Is a directory"},
        {dir, DevAccess::ReadOnly, EINVAL, dir + ": not a regular file or block device"},
        // Opening a FIFO for reading alone must not wait for a writer.
        {fifo, DevAccess::ReadOnly, EINVAL, fifo + ": not a regular file or block device"},
        {fifo, DevAccess::ReadWrite, EINVAL, fifo + ": not a regular file or block device"},
        {"/dev/null", DevAccess::ReadWrite, EINVAL,
         "/dev/null: not a regular file or block device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::unique_ptr<BlockDev> dev;
        Status st = ochre::blockdev_open(c.path.c_str(), c.access, &dev);
        EXPECT_EQ(st.error, c.error);
        EXPECT_EQ(st.message, c.message);
        EXPECT_EQ(dev, nullptr);
    }
}

TEST_F(BlockDevTest, TransferFailuresAreStatuses) {
    std::string path = makeimage("img", 3);
    std::string before = contents(path);
    auto rw = opendev(path, DevAccess::ReadWrite);
    unsigned char buf[512] = {};
    // The transfers run while the table is filled, so all of them are over before the first check.
    // The block number 4000000000 does not fit a signed 32-bit integer and must still appear
    // intact in the message. Two bytes at 511 would end at 513, past the 512 of a block, and an
    // offset of 513 is refused even for a length of zero.
    struct Case {
        Status got;
        int error;
        std::string message;
    } cases[] = {
        {rw->read(3, buf), EINVAL, ": block 3: read past the end of the image (3 blocks)"},
        {rw->write(4000000000u, buf), EINVAL,
         ": block 4000000000: write past the end of the image (3 blocks)"},
        {rw->read(1, buf, 511, 2), EINVAL,
         ": block 1: read of 2 bytes at 511 lies outside the block"},
        {rw->read(1, buf, 513, 0), EINVAL,
         ": block 1: read of 0 bytes at 513 lies outside the block"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.got.error, c.error);
        EXPECT_EQ(c.got.message, path + c.message);
    }
    EXPECT_TRUE(rw->close().ok());
    // After the close, each operation reports EBADF, a second close() included.
    for (Status st : {rw->read(0, buf), rw->write(0, buf), rw->flush(), rw->close()}) {
        EXPECT_EQ(st.error, EBADF);
        EXPECT_EQ(st.message, path + ": image is not open");
    }

    auto ro = opendev(path, DevAccess::ReadOnly);
    Status st = ro->write(1, buf);
    EXPECT_EQ(st.error, EBADF);
    EXPECT_EQ(st.message, path + ": block 1: write failed: the image is open read-only");
    // Part of a block lands at the start of the buffer, so byte 100 of block 2 is found in buf[0].
    EXPECT_TRUE(ro->read(2, buf, 100, 4).ok());
    EXPECT_EQ(buf[0], 2);
    EXPECT_TRUE(ro->close().ok());
    EXPECT_EQ(contents(path), before);
}

// A run of blocks is one transfer with the blocks' effect: later reads see it, blocks read
// before it included, and a run that would pass the end writes nothing.
TEST_F(BlockDevTest, ARunOfBlocksLandsAsItsBlocks) {
    std::string path = makeimage("img", 6);
    auto rw = opendev(path, DevAccess::ReadWrite);
    unsigned char buf[512];
    ASSERT_TRUE(rw->read(2, buf).ok());
    std::vector<unsigned char> run(3 * 512);
    for (size_t i = 0; i < run.size(); i++) {
        // The run carries 0xA1, 0xA2 and 0xA3 for blocks 1, 2 and 3, which is 0xA0 plus the block
        // number in the check below.
        run[i] = static_cast<unsigned char>(0xA1 + i / 512);
    }
    ASSERT_TRUE(rw->writerun(1, 3, run.data()).ok());
    for (uint32_t b = 0; b < 6; b++) {
        ASSERT_TRUE(rw->read(b, buf).ok());
        unsigned char want = b >= 1 && b <= 3 ? static_cast<unsigned char>(0xA0 + b) : b;
        EXPECT_EQ(buf[0], want) << "block " << b;
        EXPECT_EQ(buf[511], want) << "block " << b;
    }
    // Blocks 4 and 5 exist and 6 does not. The message names the first block outside, and block 4
    // must keep its old content, so the range is checked before anything is written.
    Status st = rw->writerun(4, 3, run.data());
    EXPECT_EQ(st.error, EINVAL);
    EXPECT_EQ(st.message, path + ": block 6: write past the end of the image (6 blocks)");
    ASSERT_TRUE(rw->read(4, buf).ok());
    EXPECT_EQ(buf[0], 4);
    EXPECT_TRUE(rw->close().ok());
    std::string after = contents(path);
    EXPECT_EQ(static_cast<unsigned char>(after[2 * 512 + 7]), 0xA2);
    EXPECT_EQ(static_cast<unsigned char>(after[5 * 512]), 5);
}

TEST_F(BlockDevTest, AFailedPageIsTheBlocksReadFailureAndTheDeviceGoesOn) {
    std::string path = makeimage("img", 64);
    auto dev = opendev(path, DevAccess::ReadOnly);
    unsigned char buf[512];
    ASSERT_TRUE(dev->read(40, buf).ok());
    // Another program cuts the image short while it is open: the mapped data is gone.
    ASSERT_EQ(truncate(path.c_str(), 512), 0);
    // Block 40 starts at byte 20480. With 512 bytes left in the file and pages of 4 KiB, its page
    // lies wholly past the end, where touching a mapping raises SIGBUS; the read has to turn that
    // into EIO. Block 0 is still in the file and must stay readable afterwards.
    Status st = dev->read(40, buf);
    EXPECT_EQ(st.error, EIO);
    EXPECT_EQ(st.message, path + ": block 40: read failed: Input/output error");
    EXPECT_TRUE(dev->read(0, buf).ok());
    EXPECT_EQ(buf[0], 0);
    // Once the data is back, the block reads again.
    int fd = ::open(path.c_str(), O_WRONLY);
    unsigned char fill[512];
    memset(fill, 0x77, sizeof fill);
    // Writing at byte 20480 makes the file 41 blocks long again, so the device that is already
    // open can reach the page once more.
    ASSERT_EQ(pwrite(fd, fill, 512, 40 * 512), 512);
    close(fd);
    ASSERT_TRUE(dev->read(40, buf).ok());
    EXPECT_EQ(buf[100], 0x77);
}

TEST_F(BlockDevTest, ASigbusOutsideAReadStillEndsTheProgram) {
    std::string path = makeimage("img", 64);
    auto dev = opendev(path, DevAccess::ReadOnly); // installs the handler
    // The fault comes from a mapping that the device does not own, so its handler must let the
    // signal end the process. Swallowing it would hide a real error or run into the same fault
    // again.
    EXPECT_EXIT(
        {
            int fd = ::open(path.c_str(), O_RDONLY);
            auto *p = static_cast<volatile unsigned char *>(
                mmap(nullptr, 64 * 512, PROT_READ, MAP_SHARED, fd, 0));
            if (truncate(path.c_str(), 0) != 0) {
                // Either exit fails the test, since only death by SIGBUS is accepted; 97 tells a
                // failed truncate from an access that went through.
                _exit(97);
            }
            (void)p[8192];
            _exit(0);
        },
        ::testing::KilledBySignal(SIGBUS), "");
}

TEST_F(BlockDevTest, OverlayKeepsWritesInMemory) {
    std::string path = makeimage("img", 8);
    std::string before = contents(path);
    // The overlay takes over the device and accepts writes, although the device below is open for
    // reading only.
    auto dev = ochre::blockdev_overlay(opendev(path, DevAccess::ReadOnly));
    EXPECT_TRUE(dev->writable());
    EXPECT_EQ(dev->blocks(), 8u);
    EXPECT_EQ(dev->path(), path);
    unsigned char out[512], in[512];
    memset(out, 0xC3, sizeof out);
    // One byte that differs shows whether a partial read honours its offset: two bytes from 6 must
    // give 0xC3 and then 0x11.
    out[7] = 0x11;
    ASSERT_TRUE(dev->write(5, out).ok());
    EXPECT_EQ(out[0], 0xC3) << "write leaves the buffer unchanged";
    ASSERT_TRUE(dev->read(5, in).ok());
    EXPECT_EQ(memcmp(in, out, 512), 0);
    unsigned char part[2];
    ASSERT_TRUE(dev->read(5, part, 6, 2).ok());
    EXPECT_EQ(part[0], 0xC3);
    EXPECT_EQ(part[1], 0x11);
    ASSERT_TRUE(dev->read(4, in).ok());
    EXPECT_EQ(in[0], 4) << "blocks not written come from the device below";

    Status st = dev->write(8, out);
    EXPECT_EQ(st.message, path + ": block 8: write past the end of the image (8 blocks)");
    st = dev->read(5, part, 511, 2);
    EXPECT_EQ(st.message, path + ": block 5: read of 2 bytes at 511 lies outside the block");
    // A flush succeeds but must not carry the overlay's blocks into the file.
    EXPECT_TRUE(dev->flush().ok());
    EXPECT_EQ(contents(path), before);

    // Rewriting one block keeps one copy; memory grows with distinct blocks only.
    uint64_t start = allocations;
    for (int i = 0; i < 1000; i++) {
        out[0] = static_cast<unsigned char>(i);
        ASSERT_TRUE(dev->write(6, out).ok());
    }
    // The first write of block 6 may allocate its copy and the bookkeeping for it; the other 999
    // must allocate nothing. The counter covers the whole program, so nothing else in the loop may
    // allocate either.
    EXPECT_LE(allocations - start, 2u);
    ASSERT_TRUE(dev->read(6, in).ok());
    // The last value is 999 modulo 256, which is 231.
    EXPECT_EQ(in[0], static_cast<unsigned char>(999));

    // Closing closes the device below: its lock is released.
    EXPECT_TRUE(dev->close().ok());
    EXPECT_EQ(dev->read(5, in).error, EBADF);
    // Opening for writing needs the image to itself, so it would fail if the reader's lock were
    // still held.
    EXPECT_NE(opendev(path, DevAccess::ReadWrite), nullptr);
    EXPECT_EQ(contents(path), before);
}

// A borrowed view reads through its owner's device, writes nothing, and its end leaves the
// owner's device open and locked.
TEST_F(BlockDevTest, ABorrowedViewLeavesTheOwnersDeviceAsItWas) {
    std::string path = makeimage("img", 8);
    std::string before = contents(path);
    auto owner = opendev(path, DevAccess::ReadWrite);
    {
        // The inner scope ends the view twice over, by close() and then by its destructor, before
        // the owner is looked at again.
        auto view = ochre::blockdev_borrow(*owner);
        EXPECT_FALSE(view->writable());
        EXPECT_EQ(view->blocks(), 8u);
        unsigned char buf[512];
        ASSERT_TRUE(view->read(3, buf).ok());
        EXPECT_EQ(buf[0], 3);
        Status st = view->write(3, buf);
        // The owner could write this block; the refusal comes from the view and has its own error,
        // EROFS, unlike the EBADF of a device opened for reading only.
        EXPECT_EQ(st.error, EROFS);
        EXPECT_EQ(st.message, path + ": block 3: write failed: a borrowed view writes nothing");
        EXPECT_TRUE(view->close().ok());
    }
    unsigned char buf[512];
    EXPECT_TRUE(owner->read(2, buf).ok()) << "the owner's device is still open";
    std::unique_ptr<BlockDev> second;
    EXPECT_EQ(ochre::blockdev_open(path.c_str(), DevAccess::ReadOnly, &second).error, EWOULDBLOCK)
        << "the owner's lock is still held";
    EXPECT_EQ(contents(path), before);
}

// A device handed over takes the place of opendisk's: writes stay in its overlay, and its
// failures carry the name it was handed with, not the program's.
TEST_F(BlockDevTest, TheFatalFaceUsesTheHandedDevice) {
    std::string path = makeimage("img", 4);
    std::string before = contents(path);
    // Each call opens the image anew, because the device is given away with the overlay. The death
    // test below needs one of its own after closedisk() has ended the first.
    auto overlaid = [&] { return ochre::blockdev_overlay(opendev(path, DevAccess::ReadOnly)); };
    ochre::hostsupport_usedisk(overlaid(), "checker");
    unsigned char out[512], in[512];
    memset(out, 0x42, sizeof out);
    diskwrite(out, 2);
    diskread(in, 2);
    EXPECT_EQ(in[9], 0x42);
    closedisk();
    EXPECT_EQ(contents(path), before);
    EXPECT_EXIT(
        {
            ochre::hostsupport_usedisk(overlaid(), "checker");
            diskread(in, 9);
        },
        ::testing::ExitedWithCode(3),
        "^checker: " + path + ": block 9: read past the end of the image \\(4 blocks\\)\n$");

    opendisk(path.c_str()); // opendisk's own device: writes reach the image
    diskwrite(out, 2);
    closedisk();
    EXPECT_EQ(contents(path)[2 * 512], 0x42);
    // The anchors demand that this line is all the process prints to its error output, so a
    // leftover "checker" prefix would fail the match.
    EXPECT_EXIT(diskread(in, 0), ::testing::ExitedWithCode(3),
                "^hostsupport_test: diskread: no disk image is open\n$")
        << "after a handed device, the program's own name again";
}

TEST_F(BlockDevTest, TheFatalFaceEndsWithTheDevicesMessage) {
    std::string path = makeimage("img", 4);
    auto holder = opendev(path, DevAccess::ReadOnly);
    // Even a reader's lock stops opendisk, since it opens the image for writing.
    EXPECT_EXIT(opendisk(path.c_str()), ::testing::ExitedWithCode(3),
                "^[^ ]*: " + path + ": image is in use by another program\n$");
    // The last case needs the image free: its first opendisk must succeed, so that the second
    // fails for the disk already open and not for the lock.
    holder.reset();
    unsigned char buf[512];
    EXPECT_EXIT(diskread(buf, 0), ::testing::ExitedWithCode(3), "diskread: no disk image is open");
    EXPECT_EXIT(
        {
            opendisk(path.c_str());
            opendisk(path.c_str());
        },
        ::testing::ExitedWithCode(3), path + ": a disk image is already open");
}

} // namespace
