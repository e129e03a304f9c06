// The table stays in the order Phase 1 met the inodes until it is sorted for Phase 2.
// Whether an inode was met before is answered from a bit per block beside the table (an
// inode's number is its block number), so Phase 1 stays linear. Once the table is sorted,
// the record of an inode stands at the number of met inodes below it, so a lookup is a rank
// query on those bits instead of a search.
#include "inode.h"

#include "ochre.h"
#include "progress.h"
#include "sb.h"
#include "utils.h"

#include <bit>
#include <cstring>

namespace {

inodeinfo *inodes;
uint32_t ninodes;
uint32_t maxinodes;
int inodes_sorted;

// One bit per block the maps can describe: met, and met as a directory.
uint64_t *metbits;
uint64_t *dirbits;
uint64_t metcapacity;
uint32_t *rankbase; // met inodes below each word of metbits, once sorted
// The link count each inode held when Phase 1 read it, beside the record of the same index.
uint16_t *disklinks;

bool testbit(const uint64_t *bits, uint32_t n) {
    return (bits[n / 64] >> (n % 64)) & 1;
}
void setbit(uint64_t *bits, uint32_t n) {
    bits[n / 64] |= uint64_t{1} << (n % 64);
}

void setupindex() {
    metcapacity = uint64_t{sb_freemapblocks()} * OCHRE_FREEMAPBITS;
    size_t bytes = metcapacity / 8;
    metbits = static_cast<uint64_t *>(domalloc(bytes));
    dirbits = static_cast<uint64_t *>(domalloc(bytes));
    memset(metbits, 0, bytes);
    memset(dirbits, 0, bytes);
}

void buildrank() {
    size_t words = metcapacity / 64;
    free(rankbase);
    rankbase = static_cast<uint32_t *>(domalloc(words * sizeof(uint32_t)));
    uint32_t below = 0;
    for (size_t w = 0; w < words; w++) {
        rankbase[w] = below;
        below += static_cast<uint32_t>(std::popcount(metbits[w]));
    }
    OCHRE_ASSERT(below == ninodes);
}

void inode_addtable(uint32_t ino, int type) {
    OCHRE_ASSERT(ninodes <= maxinodes);
    if (ninodes == maxinodes) {
        uint32_t newmax = maxinodes == 0 ? 4 : maxinodes * 2;
        OCHRE_ASSERT(newmax > maxinodes);
        inodes = static_cast<inodeinfo *>(dorealloc(inodes, size_t{maxinodes} * sizeof(inodeinfo),
                                                    size_t{newmax} * sizeof(inodeinfo)));
        disklinks = static_cast<uint16_t *>(dorealloc(
            disklinks, size_t{maxinodes} * sizeof(uint16_t), size_t{newmax} * sizeof(uint16_t)));
        maxinodes = newmax;
    }
    inodes_sorted = 0;
    inodes[ninodes] = inodeinfo{ino, 0, 0, type};
    disklinks[ninodes] = 0;
    ninodes++;
}

// Index of a met inode in the sorted table: the number of met inodes below it.
uint32_t rankof(uint32_t ino) {
    uint64_t below = metbits[ino / 64] & ((uint64_t{1} << (ino % 64)) - 1);
    return rankbase[ino / 64] + static_cast<uint32_t>(std::popcount(below));
}

[[noreturn]] void notfound(uint32_t ino) {
    fatal(EXIT_UNRECOV, "FATAL: inode %u wasn't found in my inode table", ino);
}

inodeinfo *inode_find(uint32_t ino) {
    OCHRE_ASSERT(inodes_sorted);
    OCHRE_ASSERT(ninodes > 0);
    if (ino >= metcapacity || !testbit(metbits, ino)) {
        notfound(ino);
    }
    uint32_t index = rankof(ino);
    OCHRE_ASSERT(index < ninodes && inodes[index].ino == ino);
    return &inodes[index];
}

} // namespace

void inode_reset() {
    free(inodes);
    free(disklinks);
    free(metbits);
    free(dirbits);
    free(rankbase);
    inodes = nullptr;
    disklinks = nullptr;
    metbits = dirbits = nullptr;
    rankbase = nullptr;
    ninodes = maxinodes = 0;
    inodes_sorted = 0;
    metcapacity = 0;
}

int inode_add(uint32_t ino, int type) {
    if (metbits == nullptr) {
        setupindex();
    }
    OCHRE_ASSERT(ino < metcapacity);
    if (testbit(metbits, ino)) {
        // Phase 1 adds nothing after the sort and counts no links, so the record is as added.
        return 1;
    }
    setbit(metbits, ino);
    if (type == OCHRE_TYPE_DIR) {
        setbit(dirbits, ino);
    }
    inode_addtable(ino, type);
    return 0;
}

void inode_notelinks(uint32_t ino, uint16_t links) {
    OCHRE_ASSERT(ninodes > 0 && inodes[ninodes - 1].ino == ino && !inodes_sorted);
    disklinks[ninodes - 1] = links;
}

bool inode_ondisk(uint32_t ino, uint16_t *type, uint16_t *links) {
    OCHRE_ASSERT(inodes_sorted);
    if (metbits == nullptr || ino >= metcapacity || !testbit(metbits, ino) ||
        ochre_blockwritten(ino)) {
        return false;
    }
    uint32_t index = rankof(ino);
    *type = static_cast<uint16_t>(inodes[index].type);
    *links = disklinks[index];
    return true;
}

bool inode_known(uint32_t ino) {
    return metbits != nullptr && ino < metcapacity && testbit(metbits, ino);
}

int inode_recordedtype(uint32_t ino) {
    if (metbits != nullptr && ino < metcapacity && testbit(metbits, ino)) {
        return testbit(dirbits, ino) ? OCHRE_TYPE_DIR : OCHRE_TYPE_FILE;
    }
    return inode_find(ino)->type;
}

void inode_sorttable() {
    if (metbits != nullptr) {
        // The met bits hold every inode of the table in ascending order, and until Phase 2
        // every record is its number, its type and two zeros: rebuilding the table from the
        // bits sorts it in one linear sweep.
        buildrank();
        // The table's capacity, as before: an append after the sort writes beside its record.
        uint16_t *sortedlinks =
            static_cast<uint16_t *>(domalloc(size_t{maxinodes} * sizeof(uint16_t)));
        for (uint32_t j = 0; j < ninodes; j++) {
            sortedlinks[rankof(inodes[j].ino)] = disklinks[j];
        }
        free(disklinks);
        disklinks = sortedlinks;
        uint32_t i = 0;
        size_t words = metcapacity / 64;
        for (size_t w = 0; w < words; w++) {
            for (uint64_t bits = metbits[w]; bits != 0; bits &= bits - 1) {
                auto ino =
                    static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
                OCHRE_ASSERT(i < ninodes);
                OCHRE_ASSERT(inodes[i].linkcount == 0 && inodes[i].visited == 0);
                int type = testbit(dirbits, ino) ? OCHRE_TYPE_DIR : OCHRE_TYPE_FILE;
                inodes[i++] = inodeinfo{ino, 0, 0, type};
            }
        }
        OCHRE_ASSERT(i == ninodes);
    }
    inodes_sorted = 1;
}

int inode_visitdir(uint32_t ino) {
    inodeinfo *rec = inode_find(ino);
    OCHRE_ASSERT(rec->type == OCHRE_TYPE_DIR);
    OCHRE_ASSERT(rec->linkcount == 0);
    if (rec->visited) {
        return 1;
    }
    rec->visited = 1;
    return 0;
}

void inode_addlink(uint32_t ino) {
    inodeinfo *rec = inode_find(ino);
    OCHRE_ASSERT(rec->type == OCHRE_TYPE_FILE);
    OCHRE_ASSERT(rec->visited == 0);
    rec->linkcount++;
}

void inode_adjust_filelinks() {
    for (uint32_t i = 0; i < ninodes; i++) {
        progress_advance(1);
        const inodeinfo &rec = inodes[i];
        if (rec.type == OCHRE_TYPE_DIR) {
            continue;
        }
        OCHRE_ASSERT(rec.type == OCHRE_TYPE_FILE);
        auto ino = static_cast<unsigned long>(rec.ino);
        // A record that Phase 2 never counted, or whose block no longer holds a file, was
        // overwritten during the check; its on-disk count cannot be trusted either way.
        if (rec.linkcount == 0) {
            report(Level::Unrecov, "File %lu: inode changed during check (NOT FIXED)", ino);
            continue;
        }
        // Most counts are right: the fields Phase 1 read decide while the block is unchanged,
        // and the whole inode is read only to be written back.
        ochre_inodehead head{};
        if (!inode_ondisk(rec.ino, &head.oi_type, &head.oi_linkcount)) {
            ochre_readinodehead(rec.ino, &head);
        }
        if (head.oi_type != OCHRE_TYPE_FILE) {
            report(Level::Unrecov, "File %lu: inode changed during check (NOT FIXED)", ino);
            continue;
        }
        if (head.oi_linkcount == rec.linkcount) {
            continue;
        }
        ochre_inode inode;
        ochre_readinode(rec.ino, &inode);
        auto ondisk = static_cast<unsigned long>(inode.oi_linkcount);
        auto counted = static_cast<unsigned long>(rec.linkcount);
        // The field has 16 bits: storing the low bits of a larger count would corrupt it.
        if (rec.linkcount > UINT16_MAX) {
            report(Level::Unrecov, "File %lu link count %lu should be %lu (NOT FIXED)", ino, ondisk,
                   counted);
            continue;
        }
        report(Level::Recov, "File %lu link count %lu should be %lu (fixed)", ino, ondisk, counted);
        inode.oi_linkcount = static_cast<uint16_t>(rec.linkcount);
        ochre_writeinode(rec.ino, &inode);
    }
}

uint32_t inode_count() {
    return ninodes;
}
const inodeinfo *inode_table() {
    return inodes;
}
uint32_t inode_capacity() {
    return maxinodes;
}
