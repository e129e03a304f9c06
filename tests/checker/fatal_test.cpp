// Fatal stops of the checker after it has written blocks: what was written must be made
// durable before the program ends. The modules run in-process over a disk whose writes reach
// the image file only through closedisk (volatiledisk.cpp), each run in a child process.
#include "main.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

int runchecker(const std::string &image) {
    std::string arg0 = "ochreck";
    char *argv[] = {arg0.data(), const_cast<char *>(image.c_str()), nullptr};
    return ochreck_main(2, argv);
}

class FatalStop : public ::testing::Test {
  protected:
    // A volume whose superblock check repairs the reserved area, so block 0 is written
    // before Phase 1 begins.
    void SetUp() override {
        kit::VolumeBuilder b;
        b.file("notes", 10);
        b.build(image);
        kit::Image::open(image).set_sb_reserved(9, 1);
    }
    bool repaired() { return kit::Image::open(image).sb_reserved(9) == 0; }
    kit::TempDir tmp;
    std::string image = tmp.file("v.img");
};

TEST_F(FatalStop, LostStandardOutputFlushesTheSuperblockRepair) {
    EXPECT_EXIT(
        {
            int full = open("/dev/full", O_WRONLY);
            dup2(full, 1);
            runchecker(image);
        },
        ::testing::ExitedWithCode(3), ": standard output: No space left on device");
    EXPECT_TRUE(repaired());
}

// A directory whose data block is the first bitmap block: after the bitmap repair one of
// its entries names block 4293920512, inside this image but past the volume, which stops the
// check as an inode missing from the table. The repairs made before must be in the image.
TEST(FatalStopInPhaseTwo, InodeMissingFromTheTableFlushesTheRepairs) {
    kit::TempDir tmp;
    std::string image = tmp.file("v.img");
    kit::VolumeBuilder b;
    b.file("notes", 1000, 0x11);
    b.file("docs/readme", 600, 0x22);
    b.file("src/main.c", 2000, 0x33);
    b.total_blocks(4096);
    b.build(image);
    std::string before;
    {
        kit::Image img = kit::Image::open(image);
        img.set_inode_direct(img.ino("docs"), 0, OCHRE_FREEMAP_START);
        before = img.bytes(OCHRE_FREEMAP_START, 0, 512);
    }
    if (truncate(image.c_str(), off_t{4293920513} * 512) != 0) {
        GTEST_SKIP() << "this file system cannot hold a sparse 2 TiB image: " << strerror(errno);
    }
    // That block reads as a regular file, so the walk looks it up in the table.
    int fd = open(image.c_str(), O_WRONLY);
    const unsigned char type[2] = {0, OCHRE_TYPE_FILE};
    ASSERT_EQ(pwrite(fd, type, 2, off_t{4293920512} * 512 + 4), 2);
    close(fd);
    EXPECT_EXIT(runchecker(image), ::testing::ExitedWithCode(2),
                "FATAL: inode 4293920512 wasn't found in my inode table");
    std::string after(512, '\0');
    fd = open(image.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, after.data(), 512, off_t{OCHRE_FREEMAP_START} * 512), 512);
    close(fd);
    EXPECT_NE(after, before) << "the bitmap repair was not flushed";
}

#ifndef OCHRE_SANITIZED
// Address-space limits and the sanitizers' shadow memory do not mix.
TEST_F(FatalStop, OutOfMemoryFlushesTheSuperblockRepair) {
    constexpr uint32_t blocks = 4294963200u;
    if (truncate(image.c_str(), static_cast<off_t>(blocks) * 512) != 0) {
        GTEST_SKIP() << "this file system cannot hold a sparse 2 TiB image: " << strerror(errno);
    }
    kit::Image::open(image).set_sb_nblocks(blocks);
    EXPECT_EXIT(
        {
            // The block-usage maps of this volume alone take 1 GiB.
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = rlim_t{768} << 20;
            setrlimit(RLIMIT_AS, &lim);
            runchecker(image);
        },
        ::testing::ExitedWithCode(3), ": Out of memory");
    EXPECT_TRUE(repaired());
}
#endif

} // namespace
