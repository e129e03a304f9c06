// The real checker on the kit's volumes: a consistent one is left alone, the sample is
// repaired in one run.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "testkit.h"

namespace {

using kit::VolumeBuilder;

// GTEST_SKIP in SetUp keeps the test body from running, so a build without the checker skips these
// tests instead of failing them.
class WithChecker : public kit::CheckerTest {
  protected:
    void SetUp() override {
        if (kit::checker_path().empty()) {
            GTEST_SKIP() << "OCHRECK is not set: this build has no checker";
        }
    }
};

// The lambdas in SHAPES capture nothing, so they convert to this function pointer. The name
// becomes part of the test's name and must be unique and hold only letters, digits or underscores.
struct Shape {
    const char *name;
    void (*make)(VolumeBuilder &b);
};

const Shape SHAPES[] = {
    {"EmptyRoot", [](VolumeBuilder &) {}},
    {"TreeWithLinksAndIndirectBlocks",
     [](VolumeBuilder &b) {
         // The sizes sit on the edges of the block map: 100 bytes take one block, 16 * 512 bytes
         // take 16 and so need the first indirect pointer, and 73216 bytes are 143 blocks, 15
         // direct and 128 indirect.
         b.file("a/b/small", 100, 1);
         b.file("a/b/sixteen", 16 * 512, 2);
         b.file("a/largest", 73216, 3);
         // Also creates a/b/c. With the second alias the file ends up with link count 3.
         b.hardlink("a/b/c/alias", "a/b/small");
         b.hardlink("alias", "a/b/small");
         b.empty_slot(b.dir("a/b/c"));
         // A sparse file gets no data blocks, so the largest 32-bit size costs only an inode.
         b.mksparse(b.dir("a"), "sparse", 0xFFFFFFFFu);
         // 130 subdirectories plus the two dot entries make 132 entries, 17 blocks at 8 per block,
         // so this directory needs an indirect block itself. Its link count becomes 132.
         auto wide = b.dir("wide");
         for (int i = 0; i < 130; i++) {
             b.mkdir(wide, "d" + std::to_string(i));
         }
         b.extra_free(50);
     }},
    {"TwoBitmapBlocks",
     [](VolumeBuilder &b) {
         b.file("f", 5000);
         // More than the 4096 blocks one bitmap block covers, so a second is needed; its bits from
         // block 5000 on must be set.
         b.total_blocks(5000);
     }},
    {"DeepChain", [](VolumeBuilder &b) { b = kit::dir_chain(300); }},
    {"WideTree", [](VolumeBuilder &b) { b = kit::wide_tree(3000, 1142, 100); }},
};

// Without this, googletest would print the parameter as raw bytes, which hold pointers and say
// nothing about the shape.
void PrintTo(const Shape &s, std::ostream *os) {
    *os << s.name;
}

class ConsistentVolume : public WithChecker, public ::testing::WithParamInterface<Shape> {};

TEST_P(ConsistentVolume, ChecksCleanAndWritesNothing) {
    VolumeBuilder b("clean");
    GetParam().make(b);
    const kit::Layout &lay = build(b);
    // Taken after the build and before the first run, so any block the checker alters shows up as
    // a difference.
    std::vector<uint8_t> before = image().snapshot();
    EXPECT_TRUE(kit::RanClean(check(), lay.summary()));
    EXPECT_TRUE(image().changed_blocks(before).empty());
    EXPECT_TRUE(kit::IsConsistent(image()));
    if (!kit::faulty_checker_path().empty()) {
        EXPECT_TRUE(kit::RanClean(check_faulty(), lay.summary()));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ConsistentVolume, ::testing::ValuesIn(SHAPES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WithChecker, SampleIsRepairedInOneRun) {
    // The program itself, as the README runs it.
    const char *mksample = std::getenv("MKSAMPLE");
    ASSERT_NE(mksample, nullptr) << "MKSAMPLE is not set (CTest sets it)";
    kit::RunResult made = kit::run_program(mksample, {image_path()});
    std::string planted = "Damage planted in " + image_path() + ":\n";
    for (const std::string &what : kit::sample_damage_list()) {
        planted += "  - " + what + "\n";
    }
    ASSERT_TRUE(kit::Ran(made, 0, planted, ""));
    // Every damage breaks a rule of its own (the bitmap one shows twice: clear and set).
    EXPECT_GE(kit::examine(image()).problems.size(), kit::sample_damage_list().size());

    // Blocks as the sample lays them out: hello is inode 44, docs/readme inode 6, notes'
    // second data block 11; the free blocks 62 and 67 are the damaged ones.
    expect_repair(1, kit::diag({
                         "Volume name contains illegal characters (fixed)",
                         "Reserved section of superblock not zeroed (fixed)",
                         "Directory sample_:/docs entry 4 has name but no file",
                         "Inode 44: 1 blocks after EOF (freed)",
                         "Block 11 erroneously shown free in freemap",
                         "Block 67 erroneously shown allocated in freemap",
                         "1 blocks erroneously shown free in freemap (fixed)",
                         "1 blocks erroneously shown used in freemap (fixed)",
                         "Directory sample_:/src/lib: Incorrect `..' entry (fixed)",
                         "Directory sample_:/src: Link count 5 should be 3 (fixed)",
                         "File 6 link count 1 should be 2 (fixed)",
                         "46 blocks used (of 70); 4 directories; 5 files",
                         kit::CAUTION,
                     }));
    EXPECT_EQ(image().sb_volname(), "sample_");
    EXPECT_TRUE(kit::IsConsistent(image()));
}

// The scenario shown in testkit.h, as written there.
TEST_F(WithChecker, DocumentedScenario) {
    kit::VolumeBuilder b;
    auto f = b.file("notes", 10);
    build(b);
    // notes is inode 4 here: superblock 0, root inode 1, bitmap 2, the root's entries 3, then the
    // file's inode. Only the stored count changes; the tree still has one entry for the file.
    image().set_inode_linkcount(layout.ino(f), 3);
    expect_repair(
        1, kit::diag({"File 4 link count 3 should be 1 (fixed)", layout.summary(), kit::CAUTION}));
    EXPECT_TRUE(kit::IsConsistent(image()));
}

TEST(Sample, DamageListAndUsage) {
    EXPECT_EQ(kit::sample_damage_list().size(), 9u);
    const char *mksample = std::getenv("MKSAMPLE");
    ASSERT_NE(mksample, nullptr) << "MKSAMPLE is not set (CTest sets it)";
    EXPECT_TRUE(kit::Ran(kit::run_program(mksample, {}), 1, "", "Usage: mksample PATH\n"));
    kit::TempDir tmp;
    kit::RunResult r = kit::run_program(mksample, {tmp.file("missing/dir/x.img")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mksample: cannot create"), std::string::npos) << r.describe();
}

} // namespace

namespace {

class WithFaultyChecker : public kit::CheckerTest {
  protected:
    void SetUp() override {
        if (kit::faulty_checker_path().empty()) {
            GTEST_SKIP() << "OCHRECK_FAULTY is not set: this build has no fault-injecting checker";
        }
    }
};

// The runner and the fault-injecting disk library agree: a crash right after the first write
// (the repaired superblock) leaves a killed process and one block written.
TEST_F(WithFaultyChecker, CrashAndFailureReachTheRun) {
    kit::make_sample(image_path());
    kit::FaultOptions crash;
    crash.crash = 1;
    kit::RunResult r = check_faulty(crash);
    EXPECT_FALSE(r.exited) << r.describe();
    EXPECT_EQ(r.signal, SIGKILL) << r.describe();
    EXPECT_WROTE(r, {0});
    // The new name is on the image although the run was killed, since the superblock had been
    // written before the crash.
    EXPECT_EQ(image().sb_volname(), "sample_");
    EXPECT_EQ(r.reads().front(), 0u);

    kit::FaultOptions fail;
    // This run starts from the image the crash left behind. Its first read is of the superblock,
    // so the failure names block 0 and nothing may be written.
    fail.fail = "read:1";
    r = check_faulty(fail);
    EXPECT_EQ(r.status, 3) << r.describe();
    EXPECT_NE(r.err.find("block 0: read failed"), std::string::npos) << r.describe();
    EXPECT_WROTE(r, {});
}

} // namespace
