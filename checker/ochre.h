// Module ochre: the checker's block and directory I/O.
//
// Each call moves one block between the image and a host-order record, converting it with
// format/ochrecodec.h; a write converts in place, transfers, and converts back, so the
// caller's record is unchanged on return.
// The directory half maps entry positions onto a directory's data blocks. Builds on module
// report and the disk-image access; it never asks the superblock module: the volume's size
// is given to it once, after the superblock is validated.
#pragma once

#include "ochreformat.h"

void ochre_setup();
// Forgets the blocks written and the volume's size, as at the start of a run.
void ochre_reset();
// The volume's block count, once the superblock has been validated; directory pointers at or
// past it are taken as holes.
void ochre_setvolume(uint32_t nblocks);
// Blocks in the image, whatever the superblock says.
uint32_t ochre_imageblocks();
// A hint that the inode ino is read soon; ignored for a number past the volume.
void ochre_prefetchinode(uint32_t ino);

// Whether this run has written the block (through any codec), or any block at all.
bool ochre_blockwritten(uint32_t block);
bool ochre_anywritten();

void ochre_readsb(uint32_t block, ochre_superblock *sb);
void ochre_writesb(uint32_t block, ochre_superblock *sb);
void ochre_readfreemapblock(uint32_t index, ochre_freemapblock *buf);
void ochre_writefreemapblock(uint32_t index, ochre_freemapblock *buf);
void ochre_readinode(uint32_t ino, ochre_inode *inode);
void ochre_writeinode(uint32_t ino, ochre_inode *inode);
// The leading integer fields of an inode: what Phases 2 and 3 look at for most inodes.
struct ochre_inodehead {
    uint32_t oi_size;
    uint16_t oi_type;
    uint16_t oi_linkcount;
};
static_assert(sizeof(ochre_inodehead) == offsetof(ochre_inode, oi_direct));
void ochre_readinodehead(uint32_t ino, ochre_inodehead *head);
void ochre_readindirect(uint32_t block, ochre_indirect *ptrs);
void ochre_writeindirect(uint32_t block, ochre_indirect *ptrs);

// Directory blocks from OCHRE_MAXFILEBLOCKS on have no place in an inode, so the entries they
// would hold are always empty. Only the first ochre_dirstored(count) entries of a directory
// are kept in memory; the rest exist only as positions.
constexpr uint32_t ochre_dirstored(uint32_t count) {
    return count < OCHRE_MAXDIRENTRIES ? count : OCHRE_MAXDIRENTRIES;
}

// An entry that lies past the stored ones (it can only land in a missing block).
struct ochre_dirextra {
    uint32_t index;
    ochre_direntry entry;
};

// Reads entries 0 to count-1 of the directory; entries must have room for
// ochre_dirstored(count) records. Missing blocks read as empty, with a warning each.
void ochre_readdir(const ochre_inode *inode, ochre_direntry *entries, uint32_t count);
// Writes entries 0 to count-1 back from the ochre_dirstored(count) entries at entries; the
// array may be altered. Entries that fall into a missing block are reported and lost.
void ochre_writedir(const ochre_inode *inode, ochre_direntry *entries, uint32_t count);
// The same where entries holds only the first nstored (at most ochre_dirstored(count)), the
// others are empty but for the extras listed (indices from nstored up).
void ochre_writedir(const ochre_inode *inode, ochre_direntry *entries, uint32_t count,
                    uint32_t nstored, const ochre_dirextra *extras, uint32_t nextras);

// Fills indices with 0 to count-1 and sorts them by entry name, empty slots last; entries
// with equal names keep their directory order.
void ochredir_sort(const ochre_direntry *entries, uint32_t count, int32_t *indices);
// Puts name and ino into the first empty slot among the first count entries; 0 or -1.
int ochredir_tryadd(ochre_direntry *entries, int32_t count, const char *name, uint32_t ino);
