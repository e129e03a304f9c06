// The checker core run in-process, as another front end runs it, over a disk whose writes
// reach the image file only when it is closed (volatiledisk.h):
// - checks repeated in one process start from a fresh state each time;
// - the progress counts of each phase, for a front end that shows them;
// - fatal stops after blocks were written make them durable first (each in a child process).
#include "main.h"
#include "progress.h"
#include "testkit.h"
#include "volatiledisk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

int runchecker(const std::string &image, const CheckHooks &hooks = {}) {
    std::unique_ptr<ochre::BlockDev> dev = volatiledisk_open(image);
    if (dev == nullptr) {
        ADD_FAILURE() << image << ": cannot open";
        return -1;
    }
    return ochreck_check(std::move(dev), hooks);
}

// A volume with repairs in all three phases, one of which generates an FSCK name from the
// run's counter.
std::string damagedvolume(const kit::TempDir &tmp, const std::string &name) {
    std::string image = tmp.file(name);
    kit::VolumeBuilder b;
    b.file("notes", 10);
    b.file("d/f", 700);
    b.build(image);
    kit::Image img = kit::Image::open(image);
    img.set_sb_reserved(9, 1);
    img.set_entry_name(img.ino("d"), img.path_entry("d/f"), "");
    img.set_inode_linkcount(img.ino("d"), 7);
    img.set_inode_linkcount(img.ino("notes"), 3);
    return image;
}

struct Outcome {
    int status;
    std::string out, err;
    bool operator==(const Outcome &) const = default;
};

Outcome checkinprocess(const std::string &image, const CheckHooks &hooks = {}) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = runchecker(image, hooks);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {status, out, ::testing::internal::GetCapturedStderr()};
}

TEST(InProcess, EveryCheckStartsFromAFreshState) {
    kit::TempDir tmp;
    std::string a = damagedvolume(tmp, "a.img");
    std::string b = damagedvolume(tmp, "b.img");
    Outcome first = checkinprocess(a);
    EXPECT_EQ(first.status, 1);
    EXPECT_NE(first.err.find("(fixed: FSCK."), std::string::npos) << first.err;
    EXPECT_EQ(checkinprocess(b), first) << "a second check in the same process";
    Outcome again = checkinprocess(a);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
}

namespace progresscount {
struct Step {
    int phase;
    uint64_t current, max;
};
std::vector<Step> steps;
void sink(int phase, uint64_t current, uint64_t max) {
    steps.push_back({phase, current, max});
}
} // namespace progresscount

// On a consistent volume each phase counts up to the maximum it announced: the blocks the
// bitmap marks used, the directories Phase 1 found, the records of the inode table.
TEST(InProcess, ProgressOfEachPhaseReachesItsMaximum) {
    kit::TempDir tmp;
    std::string image = tmp.file("v.img");
    kit::VolumeBuilder b;
    b.file("notes", 10);
    b.file("d/e/f", 9000);
    b.hardlink("d/g", "notes");
    kit::Layout lay = b.build(image);
    progresscount::steps.clear();
    CheckHooks hooks;
    hooks.progress = progresscount::sink;
    Outcome r = checkinprocess(image, hooks);
    EXPECT_EQ(r.status, 0) << r.err;
    const uint64_t expected[] = {0, lay.used_blocks, 3, lay.inos.size()};
    for (int phase = 1; phase <= 3; phase++) {
        SCOPED_TRACE(phase);
        uint64_t last = 0;
        bool announced = false;
        for (const progresscount::Step &s : progresscount::steps) {
            if (s.phase != phase) {
                continue;
            }
            EXPECT_EQ(s.max, expected[phase]);
            EXPECT_GE(s.current, last) << "a count never goes back";
            last = s.current;
            announced = true;
        }
        EXPECT_TRUE(announced);
        EXPECT_EQ(last, expected[phase]);
    }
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
