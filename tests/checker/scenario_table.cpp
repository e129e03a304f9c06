/*
 * Holds a fixed table of damage scenarios for the checker and hands it out for reading. Each
 * scenario pairs a function that describes a sound volume to a `VolumeBuilder` with one that then
 * spoils the finished image through `Image`, so the first has to be built to disk before the
 * second can run. The damage functions find inodes and slots by path in the image itself, or take
 * numbers from the `Layout`, so a lookup has to come before the change that removes the name it
 * needs. Apart from the table, one helper replaces the image's path in a run's captured output
 * with a fixed word, so that the text no longer depends on where the image lay.
 */
#include "scenario_table.h"

namespace scenario {
namespace {

using Node = VolumeBuilder::Node;

// A small tree that most scenarios start from.
void basictree(VolumeBuilder &b) {
    // Scenarios rely on these sizes and on this order. 1000 bytes give notes two blocks, so its
    // direct pointer 1 is in use and pointer 5 lies past the end; 2000 bytes give src/main.c four.
    // docs/readme and src/main.c each follow the two dot entries, in slot 2 of their directory.
    b.file("notes", 1000, 0x11);
    b.dir("docs");
    b.file("docs/readme", 600, 0x22);
    b.dir("src");
    b.file("src/main.c", 2000, 0x33);
}

// Helpers for damage.
uint32_t entryof(const Image &img, const char *path) {
    // The result is a slot index within the directory that holds the last part of the path, so it
    // means something only together with that directory's inode, as from `parent_ino`.
    return img.path_entry(path);
}

// The numbers below follow from the format. The root is inode 1, and slots 0 and 1 of a directory
// hold "." and "..". An entry takes 64 bytes, so a block of 512 holds 8. An inode has 15 direct
// pointers and one indirect block of 128 more, so a directory has place for 143 blocks, or 1144
// entries.
const std::vector<Scenario> table = {
    // ---- superblock
    {"sb_name_unterminated_with_colon",
     "volume name of 32 bytes without NUL, a colon at byte 5: both fixes, one write of block 0",
     basictree,
     [](Image &img, const Layout &) { img.set_sb_volname("abcde:ghijklmnopqrstuvwxyz012345"); }},
    {"sb_name_colon_only_at_end", "the only colon is byte 31, which the termination replaces",
     basictree,
     [](Image &img, const Layout &) { img.set_sb_volname("abcdefghijklmnopqrstuvwxyz01234:"); }},
    {"sb_name_slash", "a slash in the volume name", basictree,
     [](Image &img, const Layout &) { img.set_sb_volname("my/vol"); }},
    {"sb_reserved_nonzero", "one non-zero byte in the reserved area", basictree,
     [](Image &img, const Layout &) { img.set_sb_reserved(300, 0x42); }},
    {"sb_empty_name", "an empty volume name is accepted; the root is a lone colon",
     [](VolumeBuilder &b) { b.file("x", 10); },
     [](Image &img, const Layout &) {
         img.set_sb_volname("");
         // Slot 1 of the root is "..". Pointing it at a file gives the checker something to report
         // about the root, which is what brings the root's path into the output.
         img.set_entry_ino(1, 1, img.ino("x"));
     }},
    {"sb_not_ochre", "block 0 all zero", basictree,
     [](Image &img, const Layout &) { img.fill_block(0, 0); }, false},
    {"sb_block_count_zero", "a block count of 0 cannot be examined", basictree,
     [](Image &img, const Layout &) { img.set_sb_nblocks(0); }, false},
    {"sb_block_count_too_large", "a block count above 4294963200", basictree,
     [](Image &img, const Layout &) { img.set_sb_nblocks(4294963201u); }, false},
    {"sb_block_count_past_image", "a block count larger than the image", basictree,
     [](Image &img, const Layout &lay) { img.set_sb_nblocks(lay.nblocks + 1); }, false},

    // ---- block-usage map
    {"freemap_5000_blocks_past_end_free",
     "5000 blocks: two bitmap blocks; block 5000, past the end, shown free",
     [](VolumeBuilder &b) {
         b.file("a", 100);
         // One bitmap block covers 512 * 8 = 4096 blocks, so 5000 need two. The last block is
         // 4999, which makes bit 5000 the first one past the end, at bit 904 of the second bitmap
         // block.
         b.total_blocks(5000);
     },
     [](Image &img, const Layout &) { img.set_bitmap_bit(5000, false); }},
    {"freemap_two_block_volume", "a volume of 2 blocks: its bitmap block lies past its end",
     [](VolumeBuilder &b) { b.file("a", 100); },
     [](Image &img, const Layout &) { img.set_sb_nblocks(2); }, false},
    {"freemap_wrong_bits", "a used block shown free and free blocks shown used",
     [](VolumeBuilder &b) {
         basictree(b);
         // Leaves free blocks behind the tree, so that the offsets 3 and 9 from the first free
         // block used below still name free blocks inside the volume.
         b.extra_free(20);
     },
     [](Image &img, const Layout &lay) {
         img.set_bitmap_bit(img.data_block(img.ino("docs/readme"), 0), false);
         img.set_bitmap_bit(lay.first_free() + 3, true);
         img.set_bitmap_bit(lay.first_free() + 9, true);
     }},
    {"freemap_crosslinked_data_block", "two files claim one data block", basictree,
     [](Image &img, const Layout &) {
         // Pointer 1 lies within the 2000 bytes of src/main.c and pointer 0 within notes, so both
         // claims count. Compare the next scenario, where the second claim lies past the end of
         // its file.
         img.set_inode_direct(img.ino("src/main.c"), 1, img.data_block(img.ino("notes"), 0));
     },
     false},
    {"freemap_released_then_claimed",
     "a pointer past the end of one file names a block another file uses: nothing to free",
     basictree,
     [](Image &img, const Layout &) {
         // 1000 bytes need pointers 0 and 1 only, so pointer 5 is cut off. The block it names
         // still belongs to src/main.c and must stay used.
         img.set_inode_direct(img.ino("notes"), 5, img.data_block(img.ino("src/main.c"), 0));
     },
     false},
    {"freemap_released_block_shown_used",
     "blocks cut off a file are freed in the bitmap without a message of their own",
     [](VolumeBuilder &b) {
         b.file("big", 5 * 512);
         b.extra_free(10);
     },
     [](Image &img, const Layout &lay) {
         // Two blocks remain within the size, so pointers 2, 3 and 4 are cut off while the bitmap
         // still shows their blocks used.
         img.set_inode_size(img.ino("big"), 2 * 512);
         img.set_bitmap_bit(lay.first_free() + 1, true); // and one truly wrong bit
     }},

    // ---- directory I/O
    {"dir_hole_in_fourth_block", "40 entries, the fourth direct pointer a hole",
     [](VolumeBuilder &b) {
         // With the two dots these make 40 entries in five blocks. f0 sits in slot 2, so slots 24
         // to 31, the fourth block, hold f22 to f29.
         for (int i = 0; i < 38; i++) {
             b.file("f" + std::to_string(i), 0);
         }
     },
     [](Image &img, const Layout &) {
         // Entries 24 to 31 go with the hole; their files lose their only entry.
         img.set_inode_direct(1, 3, 0);
     },
     false},
    {"dir_121_entries_no_indirect", "121 entries and no indirect block: block 15 is a hole",
     [](VolumeBuilder &b) {
         // 119 files and the two dots make 121 entries. The first 120 fill the 15 direct blocks,
         // and the last one, f118, is alone in block 15, which only the indirect block can reach.
         for (int i = 0; i < 119; i++) {
             b.file("f" + std::to_string(i), 0);
         }
     },
     [](Image &img, const Layout &) { img.set_inode_indirect(1, 0); }, false},
    {"dir_1145_entries", "1145 entries need block 143, which has no place: a hole",
     [](VolumeBuilder &b) {
         // 1142 files and the two dots fill all 1144 places. The damage only raises the size by
         // one entry, and that entry would start block 143, one past the last block an inode can
         // name.
         for (int i = 0; i < 1142; i++) {
             b.file("f" + std::to_string(i), 0);
         }
     },
     [](Image &img, const Layout &) { img.set_inode_size(1, 1145 * 64); }, false},
    {"dir_dot_into_hole", "\".\" is added into a slot of a missing block: the write fails",
     [](VolumeBuilder &b) {
         Node d = b.dir("d");
         for (int i = 0; i < 6; i++) {
             b.mkfile(d, "f" + std::to_string(i), 0);
         }
         // The dots and six files fill slots 0 to 7, all of block 0. These empty slots make up
         // block 1, so the first free slot for a new "." is 8, in the very block that the damage
         // turns into a hole.
         for (int i = 0; i < 8; i++) {
             b.empty_slot(d);
         }
     },
     [](Image &img, const Layout &) {
         uint32_t d = img.ino("d");
         img.set_entry_name(d, 0, "x"); // "." renamed: an entry naming the directory itself
         img.set_inode_direct(d, 1, 0);
     },
     false},

    // ---- Phase 1
    {"root_regular_file", "the root inode has type 1", basictree,
     [](Image &img, const Layout &) { img.set_inode_type(1, OCHRE_TYPE_FILE); }},
    {"root_type_zero", "the root inode has type 0", basictree,
     [](Image &img, const Layout &) { img.set_inode_type(1, 0); }},
    {"dir_size_100", "a directory of size 100 becomes 128", [](VolumeBuilder &b) { b.dir("d"); },
     [](Image &img, const Layout &) { img.set_inode_size(img.ino("d"), 100); }},
    {"entry_name_without_file", "an empty slot that still has a name",
     [](VolumeBuilder &b) {
         basictree(b);
         // docs already holds its dots and readme in slots 0 to 2, so the empty slot is number 3,
         // the one the damage names.
         b.empty_slot(b.node("docs"));
     },
     [](Image &img, const Layout &) { img.set_entry_name(img.ino("docs"), 3, "ghost"); }},
    {"entry_inode_out_of_range", "an entry naming a block past the volume", basictree,
     [](Image &img, const Layout &lay) {
         // Blocks are numbered from 0, so the block count itself is the smallest number outside
         // the volume.
         img.set_entry_ino(img.parent_ino("src/main.c"), entryof(img, "src/main.c"), lay.nblocks);
     }},
    {"entry_files_without_names", "three entries lose their names: FSCK names 0, 1 and 2",
     basictree,
     [](Image &img, const Layout &) {
         // Only the last part of each path loses its name. docs and src keep theirs, so the later
         // lookups still succeed.
         img.set_entry_name(1, img.path_entry("notes"), "");
         img.set_entry_name(img.ino("docs"), img.path_entry("docs/readme"), "");
         img.set_entry_name(img.ino("src"), img.path_entry("src/main.c"), "");
     }},
    {"entry_unterminated_with_colon", "a 60-byte name holding a colon", basictree,
     [](Image &img, const Layout &) {
         // 20 + 1 + 39 = 60 bytes fill the whole name field, the 64 bytes of an entry less 4 for
         // the inode number, and leave no room for a NUL.
         img.set_entry_name(img.ino("docs"), img.path_entry("docs/readme"),
                            std::string(20, 'r') + ":" + std::string(39, 's'));
     }},
    {"entry_names_with_bad_characters", "slash and colon in names; control bytes are escaped",
     [](VolumeBuilder &b) {
         b.dir("ctl");
         b.file("ctl/x", 3);
     },
     [](Image &img, const Layout &) {
         img.set_entry_name(1, img.path_entry("ctl"), "c\x1b[1m\x7f");
         // The directory answers only to its new name from here on, so the lookup has to use it.
         // Slot 2 is x, the first entry after the dots.
         img.set_entry_name(img.ino("c\x1b[1m\x7f"), 2, "a/b:c");
     }},
    {"entry_invalid_type", "an entry naming an inode of type 7", basictree,
     [](Image &img, const Layout &) { img.set_inode_type(img.ino("docs/readme"), 7); }},
    {"inode_waste_nonzero", "a non-zero byte in an inode's waste area", basictree,
     [](Image &img, const Layout &) { img.set_inode_waste(img.ino("notes"), 17, 1); }},
    {"direct_pointer_outside_volume", "a direct pointer past the volume (note the empty line)",
     basictree,
     [](Image &img, const Layout &lay) {
         // Pointer 1 is the last one that the 1000 bytes of notes need, so it is wrong for its
         // value and not for lying past the end.
         img.set_inode_direct(img.ino("notes"), 1, lay.nblocks + 100);
     }},
    {"indirect_pointer_equal_to_count", "an indirect pointer equal to the block count", basictree,
     [](Image &img, const Layout &lay) { img.set_inode_indirect(img.ino("notes"), lay.nblocks); }},
    {"indirect_entry_outside_volume", "an indirect block entry past the volume",
     [](VolumeBuilder &b) { b.file("big", 20 * 512); },
     [](Image &img, const Layout &lay) {
         // Of the 20 blocks, 15 are named directly and five by indirect entries 0 to 4. Entry 2
         // stands for block 17 of the file, well within its size.
         img.set_indirect_entry(img.inode_indirect(img.ino("big")), 2, lay.nblocks + 7);
     }},
    {"file_size_1000_five_pointers", "size 1000 with pointers 0 to 4: three freed",
     [](VolumeBuilder &b) {
         // Five blocks use pointers 0 to 4. A size of 1000 needs two of them, so 2, 3 and 4 are
         // the three that go.
         b.file("f", 5 * 512);
         b.file("g", 1);
     },
     [](Image &img, const Layout &) { img.set_inode_size(img.ino("f"), 1000); }},
    {"file_size_largest", "size 4294967295: no pointer lies past the end",
     [](VolumeBuilder &b) { b.file("f", 3 * 512); },
     [](Image &img, const Layout &) { img.set_inode_size(img.ino("f"), 4294967295u); }},
    {"indirect_block_dropped", "every indirect entry past the end: the block is dropped",
     [](VolumeBuilder &b) { b.file("big", 20 * 512); },
     [](Image &img, const Layout &) { img.set_inode_size(img.ino("big"), 15 * 512); }},
    {"file_two_entries_count_one", "a file reached twice is claimed once; links counted twice",
     [](VolumeBuilder &b) {
         basictree(b);
         b.hardlink("docs/again", "notes");
     },
     [](Image &img, const Layout &) { img.set_inode_linkcount(img.ino("notes"), 1); }},

    // ---- Phase 2
    {"root_dotdot_wrong", "the root's \"..\" names another directory", basictree,
     [](Image &img, const Layout &) { img.set_entry_ino(1, 1, img.ino("docs")); }},
    {"dir_size_zero", "a directory of size 0: no room for \".\" and \"..\"",
     [](VolumeBuilder &b) { b.dir("empty"); },
     [](Image &img, const Layout &) {
         uint32_t d = img.ino("empty");
         img.set_inode_size(d, 0);
     },
     false},
    {"dots_added_at_three_and_four", "three entries and neither \".\" nor \"..\"",
     [](VolumeBuilder &b) {
         b.dir("d");
         b.file("d/a", 1);
         b.file("d/b", 1);
         b.file("d/c", 1);
     },
     [](Image &img, const Layout &) {
         uint32_t d = img.ino("d");
         // Move a, b, c to slots 0 to 2 and shrink the directory to them.
         for (uint32_t k = 0; k < 3; k++) {
             // Going upwards matters: slot 2 is both the source for slot 0 and the target for slot
             // 2, so it must be read in the first round before the last one overwrites it.
             img.set_entry_ino(d, k, img.entry_ino(d, k + 2));
             img.set_entry_name(d, k, img.entry_name(d, k + 2));
         }
         // Slots 3 and 4 still hold b and c after the copying. They are emptied because the
         // directory will grow back over them when the dots are added.
         img.set_entry_ino(d, 3, 0);
         img.set_entry_name(d, 3, "");
         img.set_entry_ino(d, 4, 0);
         img.set_entry_name(d, 4, "");
         img.set_inode_size(d, 3 * 64);
     }},
    {"eight_entries_no_dotdot", "eight full entries without \"..\": no room",
     [](VolumeBuilder &b) {
         Node d = b.dir("d");
         for (int i = 0; i < 6; i++) {
             b.mkfile(d, "f" + std::to_string(i), 1);
         }
     },
     [](Image &img, const Layout &lay) {
         uint32_t d = img.ino("d");
         // There are only six files, so the seventh entry gives one of them a second name. All
         // eight slots stay taken, and none is left for a new "..".
         img.set_entry_ino(d, 1, lay.ino(2)); // ".." becomes a seventh file entry
         img.set_entry_name(d, 1, "extra");
     },
     false},
    {"dot_into_empty_slot", "\".\" missing, an empty slot at index 2",
     [](VolumeBuilder &b) {
         Node d = b.dir("d");
         b.empty_slot(d);
         b.mkfile(d, "a", 1);
     },
     [](Image &img, const Layout &) {
         uint32_t d = img.ino("d");
         // Inode and name both change. With the name alone changed, the slot would be an entry in
         // which the directory names itself, which is a different fault. Now d/a has two names and
         // slot 2 is the only free one.
         img.set_entry_ino(d, 0, img.ino("d/a"));
         img.set_entry_name(d, 0, "b");
     }},
    {"duplicate_entries_same_inode", "two entries \"a\" naming one file: merged",
     [](VolumeBuilder &b) {
         b.file("a", 10);
         b.file("b", 10);
     },
     [](Image &img, const Layout &) {
         // The inode goes first because both lines find the slot by the name "b", which the second
         // one removes. The file that was b is left without any entry.
         img.set_entry_ino(1, img.path_entry("b"), img.ino("a"));
         img.set_entry_name(1, img.path_entry("b"), "a");
     }},
    {"duplicate_names_two_inodes", "two entries \"a\" naming two files: one renamed",
     [](VolumeBuilder &b) {
         b.file("a", 10);
         b.file("b", 10);
     },
     [](Image &img, const Layout &) { img.set_entry_name(1, img.path_entry("b"), "a"); }},
    {"duplicate_rename_collides",
     "the new name equals another entry's name: found only by the next run",
     [](VolumeBuilder &b) {
         b.file("a", 10);
         b.file("b", 10);
         b.file("c", 10);
     },
     [](Image &img, const Layout &) {
         // Read before the renaming, since afterwards "a" fits two entries. The number is needed
         // to foretell the name the checker will make up, FSCK, the inode and a counter from 0,
         // and to give it to c beforehand.
         uint32_t a = img.ino("a");
         img.set_entry_name(1, img.path_entry("b"), "a");
         img.set_entry_name(1, img.path_entry("c"), "FSCK." + std::to_string(a) + ".0");
     },
     false},
    {"dir_from_two_parents", "a directory named by entries of two parents: crosslink",
     [](VolumeBuilder &b) {
         b.dir("p/child");
         b.file("p/child/f", 5);
         b.dir("q");
     },
     [](Image &img, const Layout &) {
         // p/child is then named from both p and q, while its own ".." can name only one parent.
         // Using slot 1 also leaves q without a ".." of its own.
         uint32_t q = img.ino("q");
         img.set_entry_ino(q, 1, img.ino("p/child")); // q's ".." renamed to a second entry
         img.set_entry_name(q, 1, "alias");
     }},
    {"entry_names_ancestor", "an entry naming the root from deep inside: removed",
     [](VolumeBuilder &b) { b.dir("a/b"); },
     [](Image &img, const Layout &) {
         // Following such an entry would lead from a/b back to the root and down again without
         // end.
         uint32_t ab = img.ino("a/b");
         img.set_entry_ino(ab, 1, 1); // ".." renamed "up", naming the root
         img.set_entry_name(ab, 1, "up");
     }},
    {"dotdot_names_wrong_directory", "a child's \"..\" names a sibling", basictree,
     [](Image &img, const Layout &) { img.set_entry_ino(img.ino("src"), 1, img.ino("docs")); }},
    {"dot_names_wrong_directory", "a directory's \".\" names its parent", basictree,
     [](Image &img, const Layout &) { img.set_entry_ino(img.ino("src"), 0, 1); }},
    {"stray_dot_names_unreached_file",
     "a stray \".\" before the real one names a file nothing else reaches: removed",
     [](VolumeBuilder &b) { b.file("d/f", 600, 0x44); },
     [](Image &img, const Layout &) {
         uint32_t d = img.ino("d");
         // The two entries trade roles, so the slot must be found while it is still called f.
         // Afterwards the "." in slot 0 names the file, the later "." names d, and no ordinary
         // entry leads to the file.
         uint32_t k = img.path_entry("d/f");
         img.set_entry_ino(d, 0, img.ino("d/f"));
         img.set_entry_ino(d, k, d);
         img.set_entry_name(d, k, ".");
     }},
    {"stray_dotdot_names_unreached_dir",
     "a stray \"..\" before the real one names a directory nothing else reaches: removed",
     [](VolumeBuilder &b) { b.file("d/e/f", 10); },
     [](Image &img, const Layout &) {
         uint32_t d = img.ino("d");
         // The same exchange for "..": slot 1 comes to name d/e, and the old slot of e becomes the
         // true "..", naming the root as the parent of d. With that, e and the file below it are
         // reached by nothing else.
         uint32_t k = img.path_entry("d/e");
         img.set_entry_ino(d, 1, img.ino("d/e"));
         img.set_entry_ino(d, k, 1);
         img.set_entry_name(d, k, "..");
     }},
    {"dir_link_count_two_to_four", "a directory with two subdirectories and a link count of 2",
     [](VolumeBuilder &b) {
         b.dir("top/one");
         // The right count is 4: the entry for top in the root, its own ".", and the ".." of each
         // of the two subdirectories.
         b.dir("top/two");
     },
     [](Image &img, const Layout &) { img.set_inode_linkcount(img.ino("top"), 2); }},

    // ---- blocks this run rewrites because they are shared with other data
    {"inode_in_bitmap_block",
     "an entry names the first bitmap block as an inode; the bitmap repair then changes it",
     [](VolumeBuilder &b) {
         basictree(b);
         b.total_blocks(4096);
     },
     [](Image &img, const Layout &) {
         img.set_entry_ino(1, img.path_entry("notes"), OCHRE_FREEMAP_START);
         // Bytes 4 and 5 of the bitmap, read as the inode's type, say "regular file".
         for (uint32_t b = 32; b < 48; b++) {
             // Bit 40 is the lowest bit of byte 5, so the two bytes read as 0 and 1. The same bits
             // are the usage marks of blocks 32 to 47, which is why repairing the bitmap changes
             // the supposed type.
             img.set_bitmap_bit(b, b == 40);
         }
     },
     false},
    {"entries_in_bitmap_block",
     "a directory's data block is the bitmap: after its repair, an entry names no known inode",
     [](VolumeBuilder &b) {
         basictree(b);
         // 4096 blocks fill exactly one bitmap block, and that is block 2, the number the damage
         // puts in place of the directory's data block.
         b.total_blocks(4096);
     },
     [](Image &img, const Layout &) { img.set_inode_direct(img.ino("docs"), 0, 2); }, false},

    // ---- Phase 3
    {"file_link_count_wrong", "a file whose link count is 3 but one entry names it", basictree,
     [](Image &img, const Layout &) { img.set_inode_linkcount(img.ino("docs/readme"), 3); }},
    {"file_link_count_above_16_bits", "65536 entries name one file: the count does not fit",
     [](VolumeBuilder &b) {
         // 65535 entries (the most a link count holds), and a free slot for one more.
         Node f = b.file("target", 1);
         Node dir = b.root();
         for (int i = 0; i < 65534; i++) {
             // A directory holds 1142 links besides its dots, so each multiple of 1142 opens a new
             // one. The first round does so at once, and the root never receives a link. The last
             // index, 65533, falls into d57, which ends up with 440 links.
             if (i % 1142 == 0) {
                 dir = b.mkdir(b.root(), "d" + std::to_string(i / 1142));
             }
             b.link(dir, "l" + std::to_string(i % 1142), f);
         }
         b.empty_slot(dir);
     },
     [](Image &img, const Layout &) {
         // d57 is the last directory made, and its last slot, 442, is the empty one added after
         // the links. Filling it brings the entries for target to 65536, one more than 16 bits can
         // count.
         uint32_t d = img.ino("d57");
         uint32_t last = img.entry_count(d) - 1;
         img.set_entry_ino(d, last, img.ino("target"));
         img.set_entry_name(d, last, "one.more");
     },
     false},
};

} // namespace

// The reference stays valid until the program ends. The table is filled while static objects are
// being initialised, so an initialiser in another source file cannot count on finding it complete.
const std::vector<Scenario> &all() {
    return table;
}

// Changes both captured streams in place: with an image at /tmp/x.img, "/tmp/x.img: bad" becomes
// "IMAGE: bad". The path must not be empty or occur within the word IMAGE, because the search goes
// on from the start of the text just put in.
void hideimage(kit::RunResult &r, const std::string &image) {
    for (std::string *text : {&r.out, &r.err}) {
        for (size_t at = text->find(image); at != std::string::npos; at = text->find(image, at)) {
            // The position stays valid although the text changes length, since everything before
            // it is untouched.
            text->replace(at, image.size(), "IMAGE");
        }
    }
}

} // namespace scenario
