// Test kit for ochre volumes: build a consistent volume, damage it, run the checker on it.
//
// Build (kit_builder.h). Describe a tree, then write it; every integer is encoded by the
// kit's own big-endian encoder (kit_bytes.h), never by the checker's codecs.
//     kit::VolumeBuilder b("vol");                 // volume name
//     auto d = b.dir("a/b");                       // mkdir -p; or b.mkdir(parent, "name")
//     auto f = b.file("a/b/data", 9000, 0x5A);     // size in bytes, optional fill byte
//     b.hardlink("a/alias", "a/b/data");           // or b.link(parent, "name", f)
//     b.mksparse(d, "holes", 0xFFFFFFFF);          // a file whose data blocks are all holes
//     b.empty_slot(d);                             // an unused entry: room for the checker
//     b.extra_free(100);                           // or b.total_blocks(5000)
//     kit::Layout lay = b.build(path);             // lay.ino(f), lay.nblocks, lay.summary()
// The volume is consistent: block 0 superblock, block 1 the root's inode, the bitmap from
// block 2, then each node's inode, indirect block (past 15 data blocks) and data blocks in
// consecutive blocks, in the order the nodes were added; free blocks at the end. Directories
// hold ".", "..", then their entries in the order added; sizes are entries x 64; link counts
// are 2 + subdirectories for a directory and its number of entries for a file. The node forms
// (mkdir, mkfile, link) take constant time and build a million files in seconds.
//
// Damage (kit_image.h). kit::Image::open(path) maps the image; accessors take block numbers
// and throw std::out_of_range outside the image or the record:
//     sb_magic / sb_nblocks / sb_volname (raw, up to 32 bytes) / sb_reserved(i)
//     inode_size / inode_type / inode_linkcount / inode_direct(ino, i) / inode_indirect /
//     inode_waste(ino, i) / data_block(ino, j)
//     indirect_entry(block, k)
//     entry_count(dir) / entry_block(dir, k) / entry_ino(dir, k) / entry_name(dir, k)
//     (raw, up to 60 bytes: 60 leave the name unterminated) / entry_index(dir, name)
//     bitmap_bit(b)
//     u8 / u16 / u32 / bytes(block, offset, ...) and fill_block for anything else
// each with a set_ form. ino("a/b") walks the tree on the image; parent_ino(path) and
// path_entry(path) give the directory and entry index that name a path. snapshot() and
// changed_blocks(snapshot) show what a run changed.
//
// Run (kit_run.h). run_checker(image) runs $OCHRECK; run_faulty_checker(image, {.fail =
// "write:2", .crash = 3}) runs $OCHRECK_FAULTY with its transfers traced. A RunResult holds
// exited/status/signal, timed_out (a hang is killed after RunOptions::timeout), out, err,
// and, when traced, transfers with reads() and writes(); describe() prints all of it.
//
// Scenarios (kit_scenario.h), with GoogleTest:
//     class Links : public kit::CheckerTest {};
//     TEST_F(Links, FileCountFixed) {
//         kit::VolumeBuilder b;
//         auto f = b.file("notes", 10);
//         build(b);
//         image().set_inode_linkcount(layout.ino(f), 3);
//         expect_repair(1, kit::diag({"File 4 link count 3 should be 1 (fixed)",
//                                     layout.summary(), kit::CAUTION}));
//         EXPECT_TRUE(kit::IsConsistent(image()));
//     }
// expect_repair runs the checker twice: exactly (status, PHASES, err) first, then a clean
// run. By hand: EXPECT_RUN(check(), 1, kit::PHASES, err); EXPECT_CLEAN(check());
// EXPECT_WROTE(check_faulty(), {0}); RanClean(r, summary) for an exact summary line.
// kit::TempDir gives a private directory. The test binary gets the programs' paths from
// CTest: ochre_add_gtest(NAME ENV "OCHRECK=$<TARGET_FILE:ochreck>"
// "OCHRECK_FAULTY=$<TARGET_FILE:ochreck_faulty>").
//
// Judge (kit_verify.h). examine(image) walks the image with the kit's own reader and lists
// every rule of a consistent volume that it breaks, with the counts of the checker's
// summary; IsConsistent(image) is the same as an assertion. It is safe on any image.
//
// Sample (kit_sample.h). make_sample(path) writes the README's damaged sample volume; the
// mksample program does the same from the command line.
#pragma once

#include "kit_builder.h"
#include "kit_bytes.h"
#include "kit_damage.h"
#include "kit_image.h"
#include "kit_run.h"
#include "kit_sample.h"
#include "kit_scenario.h"
#include "kit_tempdir.h"
#include "kit_verify.h"
