#include "ochre.h"

#include "hostsupport.h"
#include "ochrecodec.h"
#include "pagedbits.h"
#include "report.h"

#include <algorithm>
#include <cstring>

namespace {

// Blocks this run has written, so that what Phase 1 read of an unwritten inode can stand
// in for reading it again. Paged: a run writes few blocks, however large the volume.
PagedBits writtenbits;
uint32_t volblocks; // the volume's block count, set once the superblock is validated

void notewritten(uint32_t block) {
    writtenbits.set(block);
}

void writeblock(const void *buf, uint32_t block) {
    notewritten(block);
    diskwrite(buf, block);
}

// Conversion is its own inverse: the same function serves reading and writing.
void convertsb(ochre_superblock *sb) {
    ochre::convert(*sb);
}
void convertinode(ochre_inode *inode) {
    ochre::convert(*inode);
}
void convertindirect(ochre_indirect *ind) {
    ochre::convert(*ind);
}
void convertdirblock(ochre_direntry *entries) {
    ochre::convertdirblock(entries);
}

uint32_t ibmap(uint32_t iblock, uint32_t offset) {
    if (iblock == 0) {
        return 0;
    }
    ochre_indirect ind;
    ochre_readindirect(iblock, &ind);
    OCHRE_ASSERT(offset < OCHRE_DBPERIDB);
    return ind.ptrs[offset];
}

// Volume block holding directory block b, or 0 for a hole. Only 0 is a hole: Phase 1
// clears every pointer outside the volume, so one found later lies in a block this run
// rewrote because it is shared with other data, and it is read like any other pointer (past
// the image, that read is the device's fatal stop).
uint32_t dirblock(const ochre_inode *inode, uint32_t b) {
    ochre::PtrSlot slot = ochre::ptrslot(b);
    if (!slot.indirect) {
        return inode->oi_direct[slot.index];
    }
    return slot.mapped ? ibmap(inode->oi_indirect, slot.index) : 0;
}

bool inuse(const ochre_direntry &e) {
    return e.od_ino != 0 || e.od_name[0] != '\0';
}

void ochre_readdirblock(ochre_direntry *entries, uint32_t blockno) {
    if (blockno == 0) {
        report<Problem::DIR_SPARSE>();
        memset(entries, 0, OCHRE_BLOCKSIZE);
        return;
    }
    diskread(entries, blockno);
    convertdirblock(entries);
}

void ochre_writedirblock(ochre_direntry *entries, uint32_t blockno) {
    if (blockno == 0) {
        if (std::any_of(entries, entries + OCHRE_DIRENTRIES_PER_BLOCK, inuse)) {
            report<Problem::DIR_WRITE_INTO_HOLE>();
        }
        return;
    }
    convertdirblock(entries);
    writeblock(entries, blockno);
}

const ochre_direntry *global_sortdirs;

bool dirsortless(int32_t a, int32_t b) {
    const ochre_direntry &ea = global_sortdirs[a];
    const ochre_direntry &eb = global_sortdirs[b];
    if (ea.od_ino == 0 || eb.od_ino == 0) {
        return ea.od_ino != 0 && eb.od_ino == 0;
    }
    // Names are bounded by their field: an entry rewritten during the check may lack its NUL.
    return strncmp(ea.od_name, eb.od_name, OCHRE_NAMELEN) < 0;
}

} // namespace

void ochre_setup() {}

void ochre_reset() {
    writtenbits.reset();
    volblocks = 0;
}

void ochre_setvolume(uint32_t nblocks) {
    volblocks = nblocks;
}

uint32_t ochre_imageblocks() {
    return diskblocks();
}

void ochre_prefetchinode(uint32_t ino) {
    if (ino < volblocks) {
        diskprefetch(ino);
    }
}

bool ochre_blockwritten(uint32_t block) {
    return writtenbits.test(block);
}

bool ochre_anywritten() {
    return writtenbits.count != 0;
}

void ochre_readsb(uint32_t block, ochre_superblock *sb) {
    diskread(sb, block);
    convertsb(sb);
}

void ochre_writesb(uint32_t block, ochre_superblock *sb) {
    convertsb(sb);
    writeblock(sb, block);
    convertsb(sb);
}

void ochre_readfreemapblock(uint32_t index, ochre_freemapblock *buf) {
    diskread(buf, index + OCHRE_FREEMAP_START);
}

void ochre_writefreemapblock(uint32_t index, ochre_freemapblock *buf) {
    writeblock(buf, index + OCHRE_FREEMAP_START);
}

void ochre_readinode(uint32_t ino, ochre_inode *inode) {
    diskread(inode, ino);
    convertinode(inode);
}

void ochre_writeinode(uint32_t ino, ochre_inode *inode) {
    convertinode(inode);
    writeblock(inode, ino);
    convertinode(inode);
}

void ochre_readinodehead(uint32_t ino, ochre_inodehead *head) {
    diskreadpart(head, ino, 0, sizeof *head);
    head->oi_size = ochre::be32(head->oi_size);
    head->oi_type = ochre::be16(head->oi_type);
    head->oi_linkcount = ochre::be16(head->oi_linkcount);
}

void ochre_readindirect(uint32_t block, ochre_indirect *ptrs) {
    diskread(ptrs, block);
    convertindirect(ptrs);
}

void ochre_writeindirect(uint32_t block, ochre_indirect *ptrs) {
    convertindirect(ptrs);
    writeblock(ptrs, block);
    convertindirect(ptrs);
}

void ochre_readdir(const ochre_inode *inode, ochre_direntry *entries, uint32_t count) {
    uint32_t left = ochre_dirstored(count);
    uint64_t nblocks = (uint64_t{count} + 7) / 8;
    for (uint64_t b = 0; b < nblocks; b++) {
        if (b >= OCHRE_MAXFILEBLOCKS) {
            // Never stored: such a block has no place in the inode and reads as a hole.
            report<Problem::DIR_SPARSE>();
            continue;
        }
        uint32_t blockno = dirblock(inode, static_cast<uint32_t>(b));
        ochre_direntry *dest = entries + b * OCHRE_DIRENTRIES_PER_BLOCK;
        if (left > 7) {
            ochre_readdirblock(dest, blockno);
            left -= 8;
        } else {
            ochre_direntry scratch[OCHRE_DIRENTRIES_PER_BLOCK];
            ochre_readdirblock(scratch, blockno);
            memcpy(dest, scratch, left * sizeof(ochre_direntry));
            left = 0;
        }
    }
    OCHRE_ASSERT(left == 0);
}

void ochre_writedir(const ochre_inode *inode, ochre_direntry *entries, uint32_t count) {
    ochre_writedir(inode, entries, count, ochre_dirstored(count), nullptr, 0);
}

void ochre_writedir(const ochre_inode *inode, ochre_direntry *entries, uint32_t count,
                    uint32_t nstored, const ochre_dirextra *extras, uint32_t nextras) {
    OCHRE_ASSERT(nstored <= count && nstored <= OCHRE_MAXDIRENTRIES);
    uint64_t nblocks = (uint64_t{count} + 7) / 8;
    for (uint64_t b = 0; b < nblocks; b++) {
        uint64_t first = b * OCHRE_DIRENTRIES_PER_BLOCK;
        bool hasextra = false;
        for (uint32_t i = 0; i < nextras; i++) {
            OCHRE_ASSERT(extras[i].index >= nstored && extras[i].index < count);
            hasextra = hasextra || (extras[i].index >= first && extras[i].index < first + 8);
        }
        uint64_t instore = first < nstored ? std::min<uint64_t>(nstored - first, 8) : 0;
        if (instore == 0 && !hasextra) {
            // Past the stored entries nothing is in use; a block from OCHRE_MAXFILEBLOCKS on
            // has no place anyway and is passed over like any empty missing block.
            if (b >= OCHRE_MAXFILEBLOCKS) {
                continue;
            }
        }
        uint32_t blockno = b < OCHRE_MAXFILEBLOCKS ? dirblock(inode, static_cast<uint32_t>(b)) : 0;
        if (instore == 8 && !hasextra) {
            ochre_writedirblock(entries + first, blockno);
            continue;
        }
        // A partly used last block, or one holding entries added past the stored ones: the
        // slots beyond them are written as empty entries.
        ochre_direntry scratch[OCHRE_DIRENTRIES_PER_BLOCK] = {};
        memcpy(scratch, entries + first, instore * sizeof(ochre_direntry));
        for (uint32_t i = 0; i < nextras; i++) {
            if (extras[i].index >= first && extras[i].index < first + 8) {
                scratch[extras[i].index - first] = extras[i].entry;
            }
        }
        ochre_writedirblock(scratch, blockno);
    }
}

void ochredir_sort(const ochre_direntry *entries, uint32_t count, int32_t *indices) {
    for (uint32_t i = 0; i < count; i++) {
        indices[i] = static_cast<int32_t>(i);
    }
    global_sortdirs = entries;
    std::stable_sort(indices, indices + count, dirsortless);
}

int ochredir_tryadd(ochre_direntry *entries, int32_t count, const char *name, uint32_t ino) {
    for (int32_t i = 0; i < count; i++) {
        if (entries[i].od_ino == 0) {
            entries[i].od_ino = ino;
            size_t len = strlen(name);
            OCHRE_ASSERT(len < OCHRE_NAMELEN);
            memcpy(entries[i].od_name, name, len + 1);
            return 0;
        }
    }
    return -1;
}
