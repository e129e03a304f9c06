// Module inode on its own: the table's growth, its met-before answers, its lookups.
#include "hostsupport.h"
#include "inode.h"
#include "sb.h"
#include "testkit.h"

#include <gtest/gtest.h>

namespace {

// Each test starts from an empty table; the volume gives the module its size.
class InodeTable : public ::testing::Test {
  protected:
    void SetUp() override {
        // The table is state of the module, not of the fixture, so records of an earlier test in
        // this process would remain without this.
        inode_reset();
        kit::VolumeBuilder b;
        // Large enough that every inode number used below, at most 4000, lies inside the volume.
        b.total_blocks(5000);
        b.build(tmp.file("v.img"));
        // The disk must be open before sb_load, which takes no argument and works on the current
        // disk.
        opendisk(tmp.file("v.img").c_str());
        sb_load();
    }
    void TearDown() override { closedisk(); }
    kit::TempDir tmp;
};

// inode_add answers 0 for a new inode and 1 for one already in the table; the repeated 7 leaves
// two records.
TEST_F(InodeTable, SecondAddOfAnInodeChangesNothing) {
    EXPECT_EQ(inode_add(7, OCHRE_TYPE_FILE), 0);
    EXPECT_EQ(inode_add(9, OCHRE_TYPE_DIR), 0);
    EXPECT_EQ(inode_add(7, OCHRE_TYPE_FILE), 1);
    EXPECT_EQ(inode_count(), 2u);
    EXPECT_EQ(inode_table()[0].ino, 7u) << "records stand in the order first met";
    EXPECT_EQ(inode_table()[1].ino, 9u);
}

TEST_F(InodeTable, CapacityStartsAtFourAndDoubles) {
    std::vector<uint32_t> caps;
    for (uint32_t i = 0; i < 9; i++) {
        inode_add(100 + i, OCHRE_TYPE_FILE);
        caps.push_back(inode_capacity());
    }
    // The fifth add finds four slots full and doubles to 8; the ninth finds eight full and doubles
    // to 16.
    EXPECT_EQ(caps, (std::vector<uint32_t>{4, 4, 4, 4, 8, 8, 8, 8, 16}));
}

TEST_F(InodeTable, SortingOrdersByNumberAndLookupsFindEveryRecord) {
    // Added out of order, with 999 as the only directory, so that both kinds of lookup can be
    // tried after the sort.
    for (uint32_t ino : {4000u, 17u, 3u, 999u, 64u, 63u}) {
        inode_add(ino, ino == 999 ? OCHRE_TYPE_DIR : OCHRE_TYPE_FILE);
    }
    inode_sorttable();
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < inode_count(); i++) {
        order.push_back(inode_table()[i].ino);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{3, 17, 63, 64, 999, 4000}));
    // The first visit marks the directory and returns 0; the second finds the mark and returns 1.
    EXPECT_EQ(inode_visitdir(999), 0);
    EXPECT_EQ(inode_visitdir(999), 1);
    inode_addlink(63);
    inode_addlink(63);
    inode_addlink(4000);
    // Indexes follow the sorted order: 2 is inode 63, 5 is 4000 and 4 is 999.
    EXPECT_EQ(inode_table()[2].linkcount, 2u);
    EXPECT_EQ(inode_table()[5].linkcount, 1u);
    EXPECT_EQ(inode_table()[4].visited, 1u);
}

TEST_F(InodeTable, MissingInodeEndsTheCheckWithStatusTwo) {
    for (uint32_t ino : {10u, 20u, 30u}) {
        inode_add(ino, OCHRE_TYPE_FILE);
    }
    inode_sorttable();
    // One number below all records, one between two and one above all, to cover each way a search
    // can miss.
    for (uint32_t missing : {5u, 15u, 35u}) {
        EXPECT_EXIT(inode_addlink(missing), ::testing::ExitedWithCode(2),
                    "FATAL: inode " + std::to_string(missing) + " wasn't found in my inode table");
    }
}

// Even a single record, or 10 followed by 11, counts as unsorted until inode_sorttable runs: the
// call matters, not the actual order.
TEST_F(InodeTable, LookupBeforeSortOrAfterAnAppendIsAnInternalError) {
    inode_add(10, OCHRE_TYPE_FILE);
    EXPECT_DEATH(inode_addlink(10), "invariant 'inodes_sorted' failed");
    inode_sorttable();
    inode_add(11, OCHRE_TYPE_FILE);
    EXPECT_DEATH(inode_addlink(10), "invariant 'inodes_sorted' failed");
}

TEST_F(InodeTable, WrongKindOfLookupIsAnInternalError) {
    inode_add(10, OCHRE_TYPE_FILE);
    inode_add(11, OCHRE_TYPE_DIR);
    inode_sorttable();
    // The table is sorted here, so it is the record's type that fails: a file cannot be visited,
    // nor a directory gain a file link.
    EXPECT_DEATH(inode_visitdir(10), "invariant");
    EXPECT_DEATH(inode_addlink(11), "invariant");
}

TEST_F(InodeTable, PhaseThreeWithOnlyDirectoriesDoesNothing) {
    inode_add(1, OCHRE_TYPE_DIR);
    inode_sorttable();
    ::testing::internal::CaptureStderr();
    // Any link count repair would be reported on standard error, so empty output shows that the
    // directory record was passed over.
    inode_adjust_filelinks();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

} // namespace
