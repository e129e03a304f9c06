// Damage accessors: each field lands at its offset in big-endian order, and nothing outside a
// record or the image can be reached.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include "testkit.h"

namespace {

using kit::Image;
using kit::Layout;
using kit::VolumeBuilder;

// Each test gets a fresh volume of 51 blocks, 41 of them used. The directory d has ten entries and
// so spans two blocks; d/big has 18 data blocks, more than the 15 direct pointers reach, and so an
// indirect block.
class ImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VolumeBuilder b("vol");
        dir = b.dir("d");
        for (int i = 0; i < 7; i++) {
            b.mkfile(dir, "f" + std::to_string(i), 10);
        }
        big = b.file("d/big", 9000);
        b.extra_free(10);
        lay = b.build(tmp.file("v.img"));
        img.emplace(Image::open(tmp.file("v.img")));
    }

    // Declared before img, so it is destroyed after it and outlives the image opened inside it.
    kit::TempDir tmp;
    VolumeBuilder::Node dir = 0, big = 0;
    Layout lay;
    std::optional<Image> img;
};

TEST_F(ImageTest, FieldSettersWriteBigEndianAtTheRecordOffsets) {
    Image &im = *img;
    uint32_t ino = lay.ino(big);
    struct Case {
        const char *field;
        std::function<void()> set;
        uint32_t block;
        uint32_t offset;
        std::string bytes;
    };
    // Read before the cases run: the oi_indirect case overwrites this pointer, and the indirect
    // 127 case still needs the block's real number.
    uint32_t ind = im.inode_indirect(ino);
    // Array cases use the last index, so the offsets show where each array ends: 40 + 471 and 72 +
    // 439 are both 511, the block's last byte. Expected values with zero bytes need an explicit
    // length, or the string would end at the first zero.
    const Case cases[] = {
        {"sb_magic", [&] { im.set_sb_magic(0x01020304); }, 0, 0, "\x01\x02\x03\x04"},
        {"sb_nblocks", [&] { im.set_sb_nblocks(0xA1B2C3D4); }, 0, 4, "\xA1\xB2\xC3\xD4"},
        {"sb_reserved 471", [&] { im.set_sb_reserved(471, 0x42); }, 0, 511, "\x42"},
        {"oi_size", [&] { im.set_inode_size(ino, 0x11223344); }, ino, 0, "\x11\x22\x33\x44"},
        {"oi_type", [&] { im.set_inode_type(ino, 0x0200); }, ino, 4, std::string("\x02\x00", 2)},
        {"oi_linkcount", [&] { im.set_inode_linkcount(ino, 0xBEEF); }, ino, 6, "\xBE\xEF"},
        {"oi_direct 14", [&] { im.set_inode_direct(ino, 14, 0x0A0B0C0D); }, ino, 64,
         "\x0A\x0B\x0C\x0D"},
        {"oi_indirect", [&] { im.set_inode_indirect(ino, 0x01000002); }, ino, 68,
         std::string("\x01\x00\x00\x02", 4)},
        {"oi_waste 439", [&] { im.set_inode_waste(ino, 439, 0x99); }, ino, 511, "\x99"},
        {"indirect 127", [&] { im.set_indirect_entry(ind, 127, 0xCAFEF00D); }, ind, 508,
         "\xCA\xFE\xF0\x0D"},
    };
    for (const Case &c : cases) {
        c.set();
        EXPECT_EQ(im.bytes(c.block, c.offset, static_cast<uint32_t>(c.bytes.size())), c.bytes)
            << c.field;
    }
    // Read back after all the setters have run, so a setter that spilled into one of these fields
    // would show here.
    EXPECT_EQ(im.sb_magic(), 0x01020304u);
    EXPECT_EQ(im.inode_type(ino), 0x0200u);
    EXPECT_EQ(im.inode_linkcount(ino), 0xBEEFu);
    EXPECT_EQ(im.inode_direct(ino, 14), 0x0A0B0C0Du);
}

TEST_F(ImageTest, DirectoryEntriesByIndexAndPath) {
    Image &im = *img;
    uint32_t d = lay.ino(dir);
    // ".", "..", f0..f6, big: entry 8 ("f6") opens the second block.
    ASSERT_EQ(im.entry_count(d), 10u);
    EXPECT_EQ(im.entry_index(d, "f6"), 8u);
    // Eight 64-byte entries fill a block, so entry 8 is slot 0 of the second block and entry 7
    // starts at 7 * 64 = 448.
    EXPECT_EQ(im.entry_block(d, 8), im.inode_direct(d, 1));
    EXPECT_EQ(im.entry_offset(8), 0u);
    EXPECT_EQ(im.entry_offset(7), 448u);
    EXPECT_EQ(im.parent_ino("d/f6"), d);
    EXPECT_EQ(im.path_entry("d/f6"), 8u);
    EXPECT_EQ(im.ino(""), 1u);
    EXPECT_EQ(im.ino("/d/big"), lay.ino(big));

    im.set_entry_ino(d, 8, 0x00ABCDEF);
    EXPECT_EQ(im.bytes(im.inode_direct(d, 1), 0, 4), std::string("\x00\xAB\xCD\xEF", 4));
    // 60 bytes leave the name unterminated; the reader then gives all 60.
    std::string sixty(60, 'z');
    // Entry 9 is slot 1 of the second block, and its name starts after the 4-byte inode number,
    // hence 64 + 4.
    im.set_entry_name(d, 9, sixty);
    EXPECT_EQ(im.entry_name(d, 9), sixty);
    EXPECT_EQ(im.bytes(im.inode_direct(d, 1), 64 + 4, 60), sixty);
    // A shorter name must clear what is left of the longer one.
    im.set_entry_name(d, 9, "x");
    EXPECT_EQ(im.bytes(im.inode_direct(d, 1), 64 + 4, 60), "x" + std::string(59, '\0'));
    EXPECT_THROW(im.set_entry_name(d, 9, std::string(61, 'z')), std::out_of_range);
    EXPECT_THROW(im.entry_index(d, "nothing"), std::out_of_range);
    EXPECT_THROW(im.ino("d/nothing/x"), std::out_of_range);

    // A hole: the entry cannot be reached, and says so.
    im.set_inode_direct(d, 1, 0);
    EXPECT_THROW(im.entry_ino(d, 8), std::out_of_range);
}

TEST_F(ImageTest, VolumeNameAndBitmapBits) {
    Image &im = *img;
    // A 32-byte name fills the field and leaves no terminator.
    im.set_sb_volname(std::string(32, 'v'));
    EXPECT_EQ(im.sb_volname(), std::string(32, 'v'));
    im.set_sb_volname("a:b");
    EXPECT_EQ(im.bytes(0, 8, 32), "a:b" + std::string(29, '\0'));
    EXPECT_THROW(im.set_sb_volname(std::string(33, 'v')), std::out_of_range);

    uint32_t free_block = lay.first_free();
    EXPECT_FALSE(im.bitmap_bit(free_block));
    uint8_t before = im.u8(2, free_block / 8);
    // Bits count from the low end of each byte: block 41, the first free one here, is bit 1 of
    // byte 5. Clearing block 3 below takes mask 0x08 out of 0xFF and leaves 0xF7.
    im.set_bitmap_bit(free_block, true);
    EXPECT_EQ(im.u8(2, free_block / 8), before | (1u << (free_block % 8)));
    im.set_bitmap_bit(3, false);
    EXPECT_EQ(im.u8(2, 0), 0xF7);
}

TEST_F(ImageTest, OutOfRangeIsRefusedWithTheBlockNamed) {
    Image &im = *img;
    uint32_t ino = lay.ino(big);
    // The first five indexes are one past the last valid one; a file's blocks end at 142, with 15
    // direct and 128 indirect pointers. Four bytes at offset 509 would end past the block.
    EXPECT_THROW(im.set_inode_direct(ino, 15, 1), std::out_of_range);
    EXPECT_THROW(im.set_inode_waste(ino, 440, 1), std::out_of_range);
    EXPECT_THROW(im.set_sb_reserved(472, 1), std::out_of_range);
    EXPECT_THROW(im.set_indirect_entry(ino, 128, 1), std::out_of_range);
    EXPECT_THROW(im.data_block(ino, 143), std::out_of_range);
    EXPECT_THROW(im.set_u32(0, 509, 1), std::out_of_range);
    // Bit 51 * 4096 would belong to bitmap block 2 + 51, which is beyond the image.
    EXPECT_THROW(im.set_bitmap_bit(im.blocks() * 4096, true), std::out_of_range);
    try {
        im.set_inode_size(lay.nblocks, 1);
        ADD_FAILURE() << "a block past the image was written";
    } catch (const std::out_of_range &e) {
        EXPECT_NE(std::string(e.what()).find("block " + std::to_string(lay.nblocks)),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(ImageTest, ChangedBlocksSinceASnapshot) {
    Image &im = *img;
    std::vector<uint8_t> snap = im.snapshot();
    EXPECT_TRUE(im.changed_blocks(snap).empty());
    im.set_inode_linkcount(lay.ino(big), 9);
    im.set_u8(0, 100, 1);
    // Blocks come in ascending order, whatever order they were changed in.
    EXPECT_EQ(im.changed_blocks(snap), (std::vector<uint32_t>{0, lay.ino(big)}));
    // Another mapping of the same file sees the change at once.
    Image other = Image::open(im.path());
    EXPECT_EQ(other.inode_linkcount(lay.ino(big)), 9u);
}

} // namespace
