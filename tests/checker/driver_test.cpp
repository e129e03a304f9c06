// The driver: its command line, and the order of its two output streams.
#include "testkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Too few and too many arguments must both give status 4 and the usage line.
TEST(Driver, WrongArgumentCountIsUsageAndOpensNothing) {
    kit::TempDir tmp;
    kit::VolumeBuilder b;
    b.file("x", 10);
    std::string image = tmp.file("v.img");
    b.build(image);
    kit::Image img = kit::Image::open(image);
    img.set_sb_reserved(0, 1); // something the checker would repair if it opened the image
    auto before = img.snapshot();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{image, image}}) {
        // The traced run records block transfers, so an empty list shows that nothing was read or
        // written.
        kit::RunResult r = kit::run_traced(kit::faulty_checker_path(), args);
        EXPECT_TRUE(kit::Ran(r, 4, "", "ochreck: Usage: ochreck device/diskfile\n"));
        EXPECT_TRUE(r.transfers.empty());
    }
    EXPECT_TRUE(img.changed_blocks(before).empty());
}

// Each damage is reported in a different part of the run, so the expected text fixes every
// report's place between the phase headers.
TEST(Driver, EachPhaseHeaderComesBeforeItsReportsInOneStream) {
    kit::TempDir tmp;
    kit::VolumeBuilder b;
    b.file("notes", 10);
    b.dir("d");
    std::string image = tmp.file("v.img");
    kit::Layout lay = b.build(image);
    {
        // The braces end this handle's life before the checker opens the same file.
        kit::Image img = kit::Image::open(image);
        img.set_sb_reserved(9, 1);                    // before Phase 1
        img.set_inode_waste(img.ino("notes"), 0, 1);  // Phase 1
        img.set_inode_linkcount(img.ino("d"), 9);     // Phase 2
        img.set_inode_linkcount(img.ino("notes"), 4); // Phase 3
    }
    kit::RunOptions opt;
    // Captured separately, the two streams would lose their order relative to each other, which is
    // what this test checks.
    opt.merge_output = true;
    kit::RunResult r = kit::run_checker(image, opt);
    // Files are reported by inode number and directories by path, so only the file's number has to
    // come from the layout.
    std::string notes = std::to_string(lay.ino(1));
    // An empty directory has 2 links and a file with one name has 1, hence 9 becomes 2 and 4
    // becomes 1.
    EXPECT_EQ(r.out, "ochreck: Reserved section of superblock not zeroed (fixed)\n"
                     "Phase 1 -- check blocks and sizes\n"
                     "ochreck: Inode " +
                         notes +
                         ": oi_waste section not zeroed (fixed)\n"
                         "Phase 2 -- check directory tree\n"
                         "ochreck: Directory vol:/d: Link count 9 should be 2 (fixed)\n"
                         "Phase 3 -- check reference counts\n"
                         "ochreck: File " +
                         notes +
                         " link count 4 should be 1 (fixed)\n"
                         "ochreck: " +
                         lay.summary() +
                         "\n"
                         "ochreck: Caution - filesystem modified. Run again for luck.\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Driver, StandardOutputThatCannotBeWrittenStopsTheCheck) {
    kit::TempDir tmp;
    kit::VolumeBuilder b;
    b.file("x", 10);
    std::string image = tmp.file("v.img");
    b.build(image);
    // Every write to /dev/full fails for lack of space. The shell only sets up the redirection:
    // exec replaces it, so the status and the error text are the checker's own. Passing the paths
    // as $0 and $1 spares quoting them.
    kit::RunResult r = kit::run_program(
        "/bin/sh", {"-c", "exec \"$0\" \"$1\" >/dev/full", kit::checker_path(), image});
    EXPECT_TRUE(kit::Ran(r, 3, "", "ochreck: standard output: No space left on device\n"));
}

} // namespace
