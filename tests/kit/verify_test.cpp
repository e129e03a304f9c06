// The independent judge: clean on what the builder makes, and each broken rule is named.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "testkit.h"

namespace {

using kit::Image;
using kit::VolumeBuilder;

// One way to damage a good volume. A single change often breaks several rules, so expect needs to
// appear in only one of the problems.
struct Breakage {
    const char *what;
    std::function<void(Image &, const kit::Layout &)> apply;
    const char *expect; // part of the problem reported
};

// The cases rely on the order of entries in d: 0 is ".", 1 is "..", 2 is "f", 3 is "g" and 4 is
// the empty slot. Adding a node to d before these shifts the numbers.
TEST(Verify, EachBrokenRuleIsNamed) {
    kit::TempDir tmp;
    VolumeBuilder b("vol");
    auto d = b.dir("d");
    // 9000 bytes take 18 blocks of 512, more than the 15 direct pointers, so f has an indirect
    // block with 3 entries.
    b.file("d/f", 9000);
    b.file("d/g", 100);
    b.empty_slot(d);
    // Gives g two names, which the "file links" case needs.
    b.hardlink("h", "d/g");
    // Leaves free blocks for the cases that use first_free().
    b.extra_free(20);
    std::string path = tmp.file("v.img");

    // Looks a path up on the image when the damage is applied, so no case depends on fixed inode
    // numbers.
    auto ino = [](Image &im, const char *p) { return im.ino(p); };
    const Breakage cases[] = {
        {"magic", [](Image &im, auto &) { im.set_sb_magic(1); }, "no ochre magic"},
        {"count",
         [](Image &im, auto &) { im.set_sb_nblocks(static_cast<uint32_t>(im.blocks()) + 1); },
         "larger than the image"},
        {"count 0", [](Image &im, auto &) { im.set_sb_nblocks(0); }, "invalid block count 0"},
        {"name", [](Image &im, auto &) { im.set_sb_volname(std::string(32, 'v')); },
         "volume name not terminated"},
        {"name colon", [](Image &im, auto &) { im.set_sb_volname("a:b"); },
         "volume name holds a colon"},
        {"reserved", [](Image &im, auto &) { im.set_sb_reserved(5, 1); }, "reserved area not zero"},
        {"root", [](Image &im, auto &) { im.set_inode_type(1, OCHRE_TYPE_FILE); },
         "root inode is not a directory"},
        {"waste", [&](Image &im, auto &) { im.set_inode_waste(ino(im, "d/g"), 0, 1); },
         "waste area not zero"},
        {"past end",
         [&](Image &im, const kit::Layout &lay) {
             // g holds 100 bytes, one block, so position 3 is past its end. A free block inside
             // the volume is used so that the range check does not answer first.
             im.set_inode_direct(ino(im, "d/g"), 3, lay.first_free());
         },
         "direct pointer 3 lies past the end"},
        {"outside",
         [&](Image &im, const kit::Layout &lay) {
             // Blocks run from 0 to nblocks - 1, so nblocks is the first number outside.
             im.set_inode_direct(ino(im, "d/g"), 0, lay.nblocks);
         },
         "direct pointer 0 points outside the volume"},
        {"empty indirect",
         [&](Image &im, auto &) {
             uint32_t ind = im.inode_indirect(ino(im, "d/f"));
             // Clears the whole block, 128 entries. The three data blocks it named then also show
             // as marked but unused.
             for (uint32_t k = 0; k < 128; k++) {
                 im.set_indirect_entry(ind, k, 0);
             }
         },
         "holds no entry"},
        {"dir size", [&](Image &im, auto &) { im.set_inode_size(ino(im, "d"), 300); },
         "not a whole number of entries"},
        {"name no inode", [&](Image &im, auto &) { im.set_entry_name(ino(im, "d"), 4, "x"); },
         "entry 4: a name but no inode"},
        {"unterminated",
         [&](Image &im, auto &) { im.set_entry_name(ino(im, "d"), 2, std::string(60, 'z')); },
         "entry 2: name not terminated"},
        {"inode no name", [&](Image &im, auto &) { im.set_entry_name(ino(im, "d"), 3, ""); },
         "entry 3: an inode but no name"},
        {"bad char", [&](Image &im, auto &) { im.set_entry_name(ino(im, "d"), 3, "a/b"); },
         "entry 3: name holds a colon or slash"},
        {"entry outside",
         [&](Image &im, const kit::Layout &lay) { im.set_entry_ino(ino(im, "d"), 3, lay.nblocks); },
         "outside the volume"},
        {"dot", [&](Image &im, auto &) { im.set_entry_ino(ino(im, "d"), 0, 1); }, "\".\" names 1"},
        {"dotdot", [&](Image &im, auto &) { im.set_entry_ino(ino(im, "d"), 1, ino(im, "d")); },
         "not the parent 1"},
        {"no dotdot", [&](Image &im, auto &) { im.set_entry_name(ino(im, "d"), 1, "up"); },
         "0 entries named \"..\""},
        {"duplicate", [&](Image &im, auto &) { im.set_entry_name(ino(im, "d"), 3, "f"); },
         "two entries named \"f\""},
        {"crosslink",
         [&](Image &im, auto &) {
             // Makes the empty slot an entry of d that names d itself. Such a loop must be
             // reported, not followed; the name is set so that the entry is otherwise valid.
             uint32_t dd = ino(im, "d");
             im.set_entry_ino(dd, 4, dd);
             im.set_entry_name(dd, 4, "loop");
         },
         "names directory"},
        {"type", [&](Image &im, auto &) { im.set_inode_type(ino(im, "d/g"), 7); },
         "has invalid type 7"},
        {"dir links", [&](Image &im, auto &) { im.set_inode_linkcount(ino(im, "d"), 3); },
         "link count 3 where it has 0 subdirectories"},
        {"file links", [&](Image &im, auto &) { im.set_inode_linkcount(ino(im, "d/g"), 1); },
         "link count 1 where 2 entries name it"},
        {"bit clear",
         [&](Image &im, auto &) { im.set_bitmap_bit(im.data_block(ino(im, "d/f"), 17), false); },
         " free"},
        {"bit set",
         [](Image &im, const kit::Layout &lay) { im.set_bitmap_bit(lay.first_free() + 1, true); },
         " in use"},
        {"past the end bit",
         [](Image &im, const kit::Layout &lay) { im.set_bitmap_bit(lay.nblocks, false); },
         "bitmap shows block"},
        {"shared block",
         [&](Image &im, auto &) {
             // Both files now claim the first block of f, and the block g had before is left
             // marked with no user.
             im.set_inode_direct(ino(im, "d/g"), 0, im.data_block(ino(im, "d/f"), 0));
         },
         "used twice"},
        {"hole", [&](Image &im, auto &) { im.set_inode_direct(ino(im, "d"), 0, 0); },
         "block 0 is a hole"},
    };
    // The volume is built afresh for each case, so damage never adds up. The check before apply()
    // shows that the problems found afterwards come from this case alone.
    for (const Breakage &c : cases) {
        kit::Layout lay = b.build(path);
        Image im = Image::open(path);
        ASSERT_TRUE(kit::IsConsistent(im)) << "before " << c.what;
        c.apply(im, lay);
        kit::Consistency res = kit::examine(im);
        // The problems are joined into one string, so a failure shows everything that was
        // reported.
        std::string all;
        for (const std::string &p : res.problems) {
            all += "\n  " + p;
        }
        EXPECT_NE(all.find(c.expect), std::string::npos)
            << c.what << ": expected a problem with \"" << c.expect << "\", got:" << all;
    }
}

TEST(Verify, ListingIsBoundedAndAnyImageIsSafe) {
    kit::TempDir tmp;
    VolumeBuilder b;
    // Each file takes an inode block and one data block, 80 blocks in all, far more than the limit
    // of 10 used below.
    for (int i = 0; i < 40; i++) {
        b.file("f" + std::to_string(i), 512);
    }
    kit::Layout lay = b.build(tmp.file("v.img"));
    Image im = Image::open(tmp.file("v.img"));
    // Clearing a bit is wrong only for a block in use, so this plants exactly one problem per used
    // block.
    for (uint32_t blk = 0; blk < lay.nblocks; blk++) {
        im.set_bitmap_bit(blk, false);
    }
    kit::Consistency res = kit::examine(im, 10);
    EXPECT_EQ(res.problems.size(), 10u);
    // Ten are listed and the others counted in unlisted; together they must equal the used blocks,
    // so none is lost at the limit.
    EXPECT_EQ(res.problems.size() + res.unlisted, lay.used_blocks);

    // Noise everywhere past the superblock: the walk ends with problems, not a crash.
    std::mt19937 rng(7);
    // Starts at 1 because a damaged superblock would end the walk before it read anything else.
    // The fixed seed gives the same image on every run.
    for (uint32_t blk = 1; blk < lay.nblocks; blk++) {
        for (uint32_t off = 0; off < 512; off++) {
            // About one byte in four gets a random value and the others become zero.
            im.set_u8(blk, off, static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0));
        }
    }
    res = kit::examine(im);
    EXPECT_FALSE(res.consistent());
    // examine() adds this text when a read throws, so its absence shows that the walk kept within
    // its bounds.
    for (const std::string &p : res.problems) {
        EXPECT_EQ(p.find("the walk stopped"), std::string::npos) << p;
    }
}

} // namespace
