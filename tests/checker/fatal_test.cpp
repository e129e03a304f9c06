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
