// The builder's volumes: the bytes where the format is strict, and a full consistency walk
// over a varied tree.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "testkit.h"

namespace {

using kit::Image;
using kit::Layout;
using kit::VolumeBuilder;

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    // The unsigned loop variable matters: a byte of 0x80 or more held in a signed char would give
    // a negative index into digits.
    for (unsigned char c : bytes) {
        if (!s.empty()) {
            s += ' ';
        }
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Sizes and counts are chosen with differing bytes, such as 0x0203 and 0x0104, so that a swapped
// byte order cannot pass unnoticed.
TEST(Builder, SuperblockAndInodeIntegersAreBigEndian) {
    kit::TempDir tmp;
    VolumeBuilder b("vol");
    auto d = b.dir("d");
    auto f = b.file("d/f", 0x0203);
    b.hardlink("g", "d/f");
    b.total_blocks(0x0104);
    Layout lay = b.build(tmp.file("v.img"));
    Image img = Image::open(tmp.file("v.img"));

    EXPECT_EQ(img.blocks(), 0x104u);
    EXPECT_EQ(hex(img.bytes(0, 0, 8)), "AB AD F0 01 00 00 01 04");
    // The label fills a 32-byte field padded with zeros, and the rest of the block from byte 40
    // must be zero as well.
    EXPECT_EQ(img.bytes(0, 8, 32), std::string("vol") + std::string(29, '\0'));
    EXPECT_EQ(img.bytes(0, 40, 472), std::string(472, '\0'));

    // Size 0x203, type 1, two links; 515 bytes take two consecutive data blocks.
    uint32_t fi = lay.ino(f);
    EXPECT_EQ(hex(img.bytes(fi, 0, 8)), "00 00 02 03 00 01 00 02");
    EXPECT_NE(img.u32(fi, 8), 0u);
    // The data block numbers start at byte 8 of the inode, four bytes each, so byte 12 holds the
    // second one.
    EXPECT_EQ(img.u32(fi, 12), img.u32(fi, 8) + 1);
    EXPECT_EQ(img.bytes(fi, 16, 512 - 16), std::string(512 - 16, '\0'));

    // d: ".", "..", "f": 3 x 64 bytes, directory, link count 2.
    EXPECT_EQ(hex(img.bytes(lay.ino(d), 0, 8)), "00 00 00 C0 00 02 00 02");
    // Root: ".", "..", "d", "g"; link count 2 + one subdirectory.
    EXPECT_EQ(hex(img.bytes(1, 0, 8)), "00 00 01 00 00 02 00 03");
}

TEST(Builder, DirectoriesStartWithDotAndDotDot) {
    kit::TempDir tmp;
    VolumeBuilder b;
    auto a = b.dir("a");
    auto c = b.dir("a/c");
    auto f = b.file("a/c/f", 1);
    b.empty_slot(c);
    Layout lay = b.build(tmp.file("v.img"));
    Image img = Image::open(tmp.file("v.img"));

    // The entries one directory must hold, in slot order. An inode number of 0 with an empty name
    // stands for an unused slot, which still counts as an entry.
    struct Want {
        uint32_t dir;
        std::vector<std::pair<uint32_t, std::string>> entries;
    };
    const Want wants[] = {
        {1, {{1, "."}, {1, ".."}, {lay.ino(a), "a"}}},
        {lay.ino(a), {{lay.ino(a), "."}, {1, ".."}, {lay.ino(c), "c"}}},
        {lay.ino(c), {{lay.ino(c), "."}, {lay.ino(a), ".."}, {lay.ino(f), "f"}, {0, ""}}},
    };
    for (const Want &w : wants) {
        ASSERT_EQ(img.entry_count(w.dir), w.entries.size()) << "directory " << w.dir;
        for (uint32_t k = 0; k < w.entries.size(); k++) {
            EXPECT_EQ(img.entry_ino(w.dir, k), w.entries[k].first) << w.dir << " entry " << k;
            // An entry is 64 bytes: a 4-byte inode number, then a name padded with zeros to 60
            // bytes. Comparing all 60 also catches stray bytes after the name.
            EXPECT_EQ(img.bytes(img.entry_block(w.dir, k), img.entry_offset(k) + 4, 60),
                      w.entries[k].second + std::string(60 - w.entries[k].second.size(), '\0'))
                << w.dir << " entry " << k;
        }
    }
    // The raw od_ino of "." in the root.
    EXPECT_EQ(hex(img.bytes(img.entry_block(1, 0), 0, 4)), "00 00 00 01");
    EXPECT_EQ(img.ino("a/c/f"), lay.ino(f));
}

TEST(Builder, IndirectBlockFromTheSixteenthDataBlock) {
    kit::TempDir tmp;
    VolumeBuilder b;
    struct Case {
        uint32_t size;
        uint32_t data_blocks;
    };
    // An inode names 15 blocks directly and 128 more through its indirect block. 7680 bytes fill
    // the 15, one byte more needs the indirect block, and 143 * 512 = 73216 is the largest size
    // with data in every block.
    const Case cases[] = {{15 * 512, 15}, {15 * 512 + 1, 16}, {73216, 143}};
    std::vector<VolumeBuilder::Node> nodes;
    for (const Case &c : cases) {
        nodes.push_back(b.mkfile(b.root(), "f" + std::to_string(c.size), c.size, 0x77));
    }
    // A directory of 121 entries needs 16 blocks too.
    auto big = b.dir("big");
    // With "." and ".." this makes 121 entries, or 7744 bytes, just over the 7680 that 15 blocks
    // hold.
    for (int i = 0; i < 119; i++) {
        b.mkfile(big, "e" + std::to_string(i), 0);
    }
    // A sparse file has a size but no data blocks, so even the largest 32-bit size takes up only
    // an inode.
    auto sparse = b.mksparse(b.root(), "sparse", 0xFFFFFFFFu);
    Layout lay = b.build(tmp.file("v.img"));
    Image img = Image::open(tmp.file("v.img"));

    EXPECT_EQ(img.inode_size(lay.ino(sparse)), 0xFFFFFFFFu);
    for (uint32_t j = 0; j < 143; j++) {
        EXPECT_EQ(img.data_block(lay.ino(sparse), j), 0u) << "sparse block " << j;
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        uint32_t ino = lay.ino(nodes[i]);
        uint32_t ind = img.inode_indirect(ino);
        SCOPED_TRACE("size " + std::to_string(cases[i].size));
        EXPECT_EQ(ind != 0, cases[i].data_blocks > 15);
        for (uint32_t j = 0; j < 143; j++) {
            EXPECT_EQ(img.data_block(ino, j) != 0, j < cases[i].data_blocks) << "block " << j;
        }
        if (ind != 0) {
            EXPECT_EQ(ind, lay.indirect[nodes[i]]);
            // Entries past the file's blocks are zero.
            for (uint32_t k = cases[i].data_blocks - 15; k < 128; k++) {
                EXPECT_EQ(img.indirect_entry(ind, k), 0u) << "entry " << k;
            }
        }
        // The fill covers the contents exactly.
        uint32_t last = img.data_block(ino, cases[i].data_blocks - 1);
        // For 7681 bytes the tail is 1: byte 0 of the last block holds the fill and byte 1 must be
        // zero. A tail of 0 means the last block is full, so its byte 511 is checked.
        uint32_t tail = cases[i].size % 512;
        EXPECT_EQ(img.u8(last, tail == 0 ? 511 : tail - 1), 0x77);
        if (tail != 0) {
            EXPECT_EQ(img.u8(last, tail), 0);
        }
    }
    uint32_t bd = lay.ino(big);
    EXPECT_EQ(img.entry_count(bd), 121u);
    EXPECT_NE(img.inode_indirect(bd), 0u);
    // The two dot entries come first, so slot 120 holds file 118. At 8 entries to a block it lies
    // in block 15, the first one reached through the indirect block.
    EXPECT_EQ(img.entry_name(bd, 120), "e118");
    EXPECT_EQ(img.entry_block(bd, 120), img.indirect_entry(img.inode_indirect(bd), 0));
}

TEST(Builder, BitmapCoversUsedBlocksAndThePastTheEndBits) {
    kit::TempDir tmp;
    VolumeBuilder b;
    b.file("f", 3000);
    b.total_blocks(5000);
    Layout lay = b.build(tmp.file("v.img"));
    Image img = Image::open(tmp.file("v.img"));

    ASSERT_EQ(lay.bitmap_blocks, 2u);
    // superblock, root inode, 2 bitmap blocks, root data, file inode, 6 data blocks
    EXPECT_EQ(lay.used_blocks, 12u);
    // Two bitmap blocks hold 2 * 4096 bits. Those from 5000 on stand for blocks that do not exist
    // and must be set, so that they never look free.
    for (uint64_t blk = 0; blk < 8192; blk++) {
        bool want = blk < lay.used_blocks || blk >= 5000;
        ASSERT_EQ(img.bitmap_bit(blk), want) << "block " << blk;
    }
    // Block 4096 is bit 0 of the second bitmap block; 5000 to 5007 fill one byte of it.
    EXPECT_EQ(img.u8(3, 0), 0x00);
    // Block 5000 is bit 904 of the second bitmap block, which is bit 0 of byte 113. Byte 112
    // covers the last blocks that exist, all free.
    EXPECT_EQ(img.u8(3, (5000 - 4096) / 8), 0xFF);
    EXPECT_EQ(img.u8(3, (5000 - 4096) / 8 - 1), 0x00);
    EXPECT_EQ(img.u8(2, 1), 0x0F); // blocks 8 to 11 in use
    EXPECT_EQ(lay.summary(), "12 blocks used (of 5000); 1 directories; 1 files");
}

TEST(Builder, BitmapGrowsWithTheBlockCount) {
    kit::TempDir tmp;
    // 4096 blocks need one bitmap block, 4097 need two, and the extra block must be counted.
    struct Case {
        uint32_t extra;
        uint32_t nblocks;
        uint32_t bitmap;
    };
    // In the second case 4 + 4093 blocks make 4097, one more than a bitmap block covers. The
    // second bitmap block this calls for is a block itself, which gives 4098.
    for (const Case c : {Case{4096 - 4, 4096, 1}, Case{4096 - 3, 4098, 2}}) {
        VolumeBuilder b; // 4 blocks: superblock, root inode, bitmap, root data
        b.extra_free(c.extra);
        Layout lay = b.build(tmp.file("v.img"));
        EXPECT_EQ(lay.nblocks, c.nblocks);
        EXPECT_EQ(lay.bitmap_blocks, c.bitmap);
        EXPECT_EQ(lay.used_blocks, 3 + c.bitmap);
    }
}

TEST(Builder, RefusesWhatAConsistentVolumeCannotHold) {
    kit::TempDir tmp;
    std::string img = tmp.file("v.img");
    const std::string bad_names[] = {
        "", ".", "..", "a/b", "a:b", std::string("a\0b", 3), std::string(60, 'n')};
    // A new builder for each name keeps one refusal from influencing the next. The name with a
    // zero byte is built with an explicit length, since a plain literal would end at that byte.
    for (const std::string &name : bad_names) {
        VolumeBuilder b;
        EXPECT_THROW(b.mkfile(b.root(), name, 1), std::invalid_argument) << '"' << name << '"';
    }
    EXPECT_THROW(VolumeBuilder("a:b"), std::invalid_argument);
    // The 32-byte label field keeps room for a final zero, so 31 characters are the limit; in the
    // same way a name may take 59 of its 60 bytes.
    EXPECT_THROW(VolumeBuilder(std::string(32, 'v')), std::invalid_argument);
    EXPECT_NO_THROW(VolumeBuilder(std::string(31, 'v')));
    {
        VolumeBuilder b;
        EXPECT_NO_THROW(b.mkfile(b.root(), std::string(59, 'n'), 73216));
        EXPECT_THROW(b.mkfile(b.root(), "big", 73217), std::invalid_argument);
        auto d = b.dir("d");
        EXPECT_THROW(b.link(b.root(), "alias", d), std::invalid_argument);
        auto f = b.file("f", 1);
        EXPECT_THROW(b.mkdir(f, "x"), std::invalid_argument);
    }
    {
        VolumeBuilder b;
        auto d = b.dir("d");
        // A directory holds at most 143 blocks of 8 entries, or 1144. "." and ".." take two of
        // them, which leaves 1142.
        for (int i = 0; i < 1142; i++) {
            b.empty_slot(d);
        }
        EXPECT_THROW(b.empty_slot(d), std::invalid_argument);
        // The refused slot must leave no trace, so the builder still produces a volume.
        EXPECT_NO_THROW(b.build(img));
    }
    {
        VolumeBuilder b;
        b.file("x", 1);
        // The same name under another directory is no duplicate; only the second "x" in the root
        // is. The path also creates d along the way.
        b.file("d/x", 1);
        b.file("x", 2); // found when the tree is laid out
        EXPECT_THROW(b.build(img), std::invalid_argument);
    }
    {
        VolumeBuilder b;
        b.file("x", 512 * 4);
        b.total_blocks(8); // needs 9: superblock, root inode, bitmap, root data, inode, 4 data
        EXPECT_THROW(b.build(img), std::invalid_argument);
        // The same builder is used again after its failed build, with just the total raised to
        // what the tree needs.
        b.total_blocks(9);
        EXPECT_NO_THROW(b.build(img));
    }
}

// The kit's own judge walks the image; the builder's counts must agree with it.
::testing::AssertionResult MatchesLayout(const Image &img, const Layout &lay) {
    kit::Consistency c = kit::examine(img);
    if (!c.consistent()) {
        return kit::IsConsistent(img);
    }
    if (c.summary() != lay.summary()) {
        return ::testing::AssertionFailure()
               << "the walk found " << c.summary() << ", the layout says " << lay.summary();
    }
    return ::testing::AssertionSuccess();
}

TEST(Builder, VariedTreeIsConsistent) {
    kit::TempDir tmp;
    // The fixed seed gives the same sequence of draws on every run, so a failure can be repeated.
    std::mt19937 rng(20261220);
    VolumeBuilder b("varied");
    std::vector<VolumeBuilder::Node> dirs{b.root()};
    std::vector<VolumeBuilder::Node> files;
    // Free entries left in each directory, kept in step with dirs: room[d] belongs to dirs[d], so
    // a push to one needs a push to the other.
    std::vector<uint32_t> room{1144 - 2};
    // Sizes sit on and beside the limits: one block at 512, the direct blocks at 7680 and the
    // maximum at 73216.
    const uint32_t sizes[] = {0, 1, 511, 512, 513, 7680, 7681, 30000, 73215, 73216};
    for (int i = 0; i < 600; i++) {
        size_t d = rng() % dirs.size();
        if (room[d] == 0) {
            continue;
        }
        // Whichever case is drawn uses exactly one entry, including a link that turns into an
        // empty slot because there is no file yet.
        room[d]--;
        std::string name = "n" + std::to_string(i);
        switch (rng() % 8) {
        case 0:
        case 1:
            dirs.push_back(b.mkdir(dirs[d], name));
            room.push_back(1144 - 2);
            break;
        case 2:
            if (!files.empty()) {
                b.link(dirs[d], name, files[rng() % files.size()]);
                break;
            }
            [[fallthrough]];
        case 3:
            b.empty_slot(dirs[d]);
            break;
        default:
            files.push_back(b.mkfile(dirs[d], name, sizes[rng() % std::size(sizes)],
                                     static_cast<uint8_t>(rng())));
        }
    }
    b.mksparse(b.root(), "sparse", 0xFFFFFFFFu);
    // One directory past 15 blocks, so a directory uses its indirect block as well.
    auto big = b.mkdir(b.root(), "big");
    // 300 links and the two dot entries make 302 entries, or 38 blocks. Linking to files already
    // made adds entries and raises link counts without adding inodes.
    for (int i = 0; i < 300; i++) {
        b.link(big, "l" + std::to_string(i), files[static_cast<size_t>(i) % files.size()]);
    }
    b.extra_free(37);
    Layout lay = b.build(tmp.file("v.img"));
    Image img = Image::open(tmp.file("v.img"));
    EXPECT_EQ(lay.nblocks, lay.used_blocks + 37);
    EXPECT_NE(img.inode_indirect(lay.ino(big)), 0u);
    EXPECT_TRUE(MatchesLayout(img, lay));
}

TEST(Builder, LargeShapesAreConsistent) {
    kit::TempDir tmp;
    // 2500 files, 1000 to a directory: three directories under the root, the last one short.
    VolumeBuilder wide = kit::wide_tree(2500, 1000, 600);
    Layout lay = wide.build(tmp.file("w.img"));
    Image w = Image::open(tmp.file("w.img"));
    EXPECT_TRUE(MatchesLayout(w, lay));
    // superblock, 2 bitmap blocks, root inode and data; d0 and d1: inode, indirect block and
    // 126 data blocks for 1002 entries; d2: 1 + 1 + 63; files: inode and 2 data blocks each.
    EXPECT_EQ(lay.summary(), "7826 blocks used (of 7826); 4 directories; 2500 files");
    EXPECT_EQ(w.entry_count(w.ino("d2")), 502u);
    // File numbers run on across directories, so the last of the 2500, f2499, is in d2 with the
    // final 500.
    EXPECT_EQ(w.inode_size(w.ino("d2/f2499")), 600u);

    // A chain 2000 directories deep tests nesting where the wide tree tests numbers, with a
    // one-byte file at the bottom.
    VolumeBuilder chain = kit::dir_chain(2000);
    lay = chain.build(tmp.file("c.img"));
    Image c = Image::open(tmp.file("c.img"));
    EXPECT_TRUE(MatchesLayout(c, lay));
    std::string path;
    for (int i = 0; i < 2000; i++) {
        path += "d/";
    }
    EXPECT_EQ(c.inode_size(c.ino(path + "bottom")), 1u);
    // 1143 files and the two dot entries exceed the 1144 a directory can hold. The limit per
    // directory is refused even though ten files would never reach it.
    EXPECT_THROW(kit::wide_tree(10, 1143), std::invalid_argument);
}

} // namespace
