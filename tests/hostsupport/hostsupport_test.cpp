/*
 * Checks block access to a disk image, along with the byte order conversion ntohll. The disk calls
 * take no handle, so they share one open image per process: opendisk comes first, then reads and
 * writes by block number, then closedisk. Failures end the process with status 3 and a message, so
 * those cases run in a child through EXPECT_EXIT while the parent survives to look at the file.
 * Images are made and inspected with plain system calls, which keeps the expected bytes
 * independent of the code under test.
 */
#include "hostsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl =
            std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/hostsupport.XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
        // terminating zero.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string makeimage(const std::string &name, size_t bytes, unsigned char fill = 0) {
        std::string path = dir + "/" + name;
        std::vector<unsigned char> data(bytes, fill);
        for (size_t i = 0; i < bytes; i++) {
            // Each byte holds fill plus its block number, modulo 256. With fill 0, block 130 is
            // all 130, so a read from the wrong block shows; block 256 would look like block 0
            // again.
            data[i] = static_cast<unsigned char>(fill + i / 512);
        }
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, data.data(), bytes), static_cast<ssize_t>(bytes));
        close(fd);
        return path;
    }

    std::vector<unsigned char> contents(const std::string &path) {
        std::vector<unsigned char> data;
        int fd = open(path.c_str(), O_RDONLY);
        unsigned char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            data.insert(data.end(), buf, buf + n);
        }
        close(fd);
        return data;
    }

    std::string dir;
};

TEST(Ntohll, ReversesTheEightBytes) {
    const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t v;
    // Copying keeps the bytes in memory order, so the expected value has the first byte, 1, as its
    // most significant.
    memcpy(&v, bytes, 8);
    EXPECT_EQ(ntohll(v), 0x0102030405060708ull);
}

using DiskImage = TempDir;

TEST_F(DiskImage, ReadsBlocksAndSeesItsOwnWrites) {
    // 200 blocks spans several cache chunks; block contents differ by block number.
    std::string path = makeimage("img", 200 * 512 + 100);
    opendisk(path.c_str());
    EXPECT_EQ(diskblocks(), 200u); // trailing bytes are not a block
    unsigned char buf[512];
    diskread(buf, 130);
    EXPECT_EQ(buf[0], 130);
    EXPECT_EQ(buf[511], 130);

    unsigned char out[512];
    memset(out, 0x5A, sizeof out);
    // Block 130 was read just before, so the read that follows would expose a cached copy that the
    // write failed to update.
    diskwrite(out, 130);
    diskwrite(out, 199);
    EXPECT_EQ(out[0], 0x5A) << "diskwrite must leave the buffer unchanged";
    diskread(buf, 130);
    EXPECT_EQ(memcmp(buf, out, 512), 0);
    diskread(buf, 199);
    EXPECT_EQ(memcmp(buf, out, 512), 0);
    diskread(buf, 131);
    EXPECT_EQ(buf[0], 131);
    closedisk();

    // The file is read back after closedisk, so these checks concern what reached the file and not
    // what a cache holds. The 100 trailing bytes must survive too.
    auto data = contents(path);
    EXPECT_EQ(data[130 * 512], 0x5A);
    EXPECT_EQ(data[129 * 512], 129);
    EXPECT_EQ(data[199 * 512 + 511], 0x5A);
    EXPECT_EQ(data.size(), 200u * 512 + 100);
}

TEST_F(DiskImage, MissingFileIsFatal) {
    std::string path = dir + "/nothere";
    EXPECT_EXIT(opendisk(path.c_str()), ::testing::ExitedWithCode(3),
                "nothere: cannot open image: No such file or directory");
}

TEST_F(DiskImage, DirectoryIsRefused) {
    EXPECT_EXIT(opendisk(dir.c_str()), ::testing::ExitedWithCode(3),
                "cannot open image: Is a directory");
}

TEST_F(DiskImage, OtherFileKindsAreRefused) {
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading and writing does not block; the kind check refuses it.
    EXPECT_EXIT(opendisk(fifo.c_str()), ::testing::ExitedWithCode(3),
                "fifo: not a regular file or block device");
}

TEST_F(DiskImage, ReadOnlyFileIsFatal) {
    std::string path = makeimage("ro", 4 * 512);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    // Root ignores file modes, so the open runs as an unprivileged user there.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && setuid(65534) != 0) {
                _exit(99);
            }
            opendisk(path.c_str());
        },
        ::testing::ExitedWithCode(3), "ro: cannot open image: Permission denied");
    EXPECT_EQ(contents(path)[0], 0);
}

// Valid blocks are 0 to 2, so 3 is the first one refused. Block 4000000000 still fits in 32 bits,
// but its byte offset does not.
TEST_F(DiskImage, BlockPastTheEndIsFatalAndWritesNothing) {
    std::string path = makeimage("img", 3 * 512);
    auto before = contents(path);
    unsigned char buf[512] = {};
    EXPECT_EXIT(
        {
            opendisk(path.c_str());
            diskread(buf, 3);
        },
        ::testing::ExitedWithCode(3),
        "img: block 3: read past the end of the image \\(3 blocks\\)");
    EXPECT_EXIT(
        {
            opendisk(path.c_str());
            diskwrite(buf, 4000000000u);
        },
        ::testing::ExitedWithCode(3), "img: block 4000000000: write past the end of the image");
    EXPECT_EQ(contents(path), before);
}

TEST_F(DiskImage, ShortFileHoldsOnlyWholeBlocks) {
    // 700 bytes are one whole block and 188 bytes over, so block 0 can be read and block 1 cannot.
    std::string path = makeimage("short", 700);
    unsigned char buf[512];
    EXPECT_EXIT(
        {
            opendisk(path.c_str());
            if (diskblocks() != 1) {
                _exit(98);
            }
            diskread(buf, 0);
            diskread(buf, 1);
        },
        ::testing::ExitedWithCode(3),
        "short: block 1: read past the end of the image \\(1 blocks\\)");
}

TEST_F(DiskImage, LockedImageIsRefusedBeforeAnyTransfer) {
    std::string path = makeimage("img", 4 * 512);
    int holder = open(path.c_str(), O_RDONLY);
    // flock locks belong to the open file, so the child's own open of the image conflicts with
    // this one although the child inherits the holder's descriptor.
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    unsigned char buf[512] = {};
    memset(buf, 0xEE, sizeof buf);
    EXPECT_EXIT(
        {
            opendisk(path.c_str());
            diskwrite(buf, 0);
        },
        ::testing::ExitedWithCode(3), "img: image is in use by another program");
    close(holder);
    // The first byte is still 0 and not 0xEE, so the refused program wrote nothing.
    EXPECT_EQ(contents(path)[0], 0);
}

TEST_F(DiskImage, ImageShrunkUnderneathIsAFailedRead) {
    std::string path = makeimage("img", 64 * 512);
    unsigned char buf[512];
    EXPECT_EXIT(
        {
            opendisk(path.c_str());
            diskread(buf, 0);
            // Another program cuts the image short while it is open: the data is gone.
            if (truncate(path.c_str(), 512) != 0) {
                _exit(97);
            }
            diskread(buf, 40);
        },
        ::testing::ExitedWithCode(3), "img: block 40: read failed: Input/output error");
}

TEST_F(DiskImage, PartialReadsAndBoundsOfTheBlock) {
    std::string path = makeimage("img", 8 * 512);
    opendisk(path.c_str());
    unsigned char two[2];
    // 510 + 2 is exactly 512, the end of the block; 511 + 2 below is one byte too many.
    diskreadpart(two, 5, 510, 2);
    EXPECT_EQ(two[0], 5);
    diskprefetch(5);
    diskprefetch(4000000000u); // a hint past the end is ignored
    EXPECT_EXIT(diskreadpart(two, 5, 511, 2), ::testing::ExitedWithCode(3),
                "block 5: read of 2 bytes at 511 lies outside the block");
    // The refused read ended only the child, so the parent's image is still open here.
    closedisk();
}

} // namespace
