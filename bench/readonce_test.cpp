// The benchmark's baseline reader must read what the checker reads at least once: every
// metadata block of the volume, whatever sizes the directories claim.
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The number of blocks readonce reports for the image.
std::string readonce(const std::string &image) {
    kit::RunResult r = kit::run_program(getenv("READONCE"), {image});
    EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
    return r.out;
}

// Every metadata block of a volume the kit built: superblock, bitmap, inodes, indirect blocks
// and directory blocks (built volumes have no holes).
uint32_t metadatablocks(const kit::Image &img, const kit::Layout &lay) {
    uint32_t n = 1 + lay.bitmap_blocks;
    for (uint32_t ino : lay.inos) {
        n++;
        if (img.inode_indirect(ino) != 0) {
            n++;
        }
        if (img.inode_type(ino) == OCHRE_TYPE_DIR) {
            n += (img.inode_size(ino) + 511) / 512;
        }
    }
    return n;
}

TEST(ReadOnce, ReadsEveryMetadataBlockOnce) {
    kit::TempDir tmp;
    std::string image = tmp.file("v.img");
    kit::VolumeBuilder b;
    auto big = b.mkdir(b.root(), "big");
    for (int i = 0; i < 130; i++) {
        b.mkfile(big, "e" + std::to_string(i), i == 0 ? 20 * 512 : 0);
    }
    b.file("a/b/c", 10);
    b.hardlink("a/again", "a/b/c");
    kit::Layout lay = b.build(image);
    kit::Image img = kit::Image::open(image);
    EXPECT_EQ(readonce(image), std::to_string(metadatablocks(img, lay)) + "\n");
}

// A directory whose size is near the top of its 32-bit field still has its entries read:
// the block count must not wrap.
TEST(ReadOnce, LargestDirectorySizeDoesNotWrap) {
    kit::TempDir tmp;
    std::string image = tmp.file("v.img");
    kit::VolumeBuilder b;
    b.file("huge/a", 10);
    b.build(image);
    kit::Image::open(image).set_inode_size(kit::Image::open(image).ino("huge"), 4294967232u);
    // superblock, bitmap, root inode and block, huge's inode and first block, a's inode
    EXPECT_EQ(readonce(image), "7\n");
}

} // namespace
