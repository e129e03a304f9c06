// Module freemap: the checker's own account of the blocks in use, compared once with the
// bitmap stored on the volume. Builds on the superblock and the codecs.
#pragma once

#include <cstdint>

enum block_use {
    USE_SUPERBLOCK = 0,
    USE_FREEMAPBLOCK = 1,
    USE_INODE = 2,
    USE_INDIRECT = 3,
    USE_DIRDATA = 4,
    USE_FILEDATA = 5,
    USE_BEYOND_END = 6,
};

void freemap_setup();
void freemap_blockinuse(uint32_t block, block_use kind, uint32_t owner);
void freemap_blockfree(uint32_t block);
void freemap_check();
uint64_t freemap_blocksused();
// Releases both maps and forgets the count, as at the start of a run.
void freemap_reset();

// The blocks the comparison freed because nothing claims them while the stored bitmap shows
// them allocated (the files that no directory reaches among them), kept until the next reset.
struct PagedBits;
const PagedBits &freemap_dropped();
