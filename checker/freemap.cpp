// Claims come from the volume's own structures (at setup) and from Phase 1; a block claimed
// twice is a crosslink, reported and left alone. Blocks that Phase 1 let go of are kept in
// a second map so that the comparison corrects them without a message of its own.
#include "freemap.h"

#include "ochre.h"
#include "pagedbits.h"
#include "progress.h"
#include "report.h"
#include "sb.h"
#include "utils.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint8_t *freemapdata; // expected in-use map
uint8_t *tofreedata;  // released by Phase 1 and not claimed since
uint64_t mapbits;     // capacity of both maps in blocks
uint64_t blocksinuse;
PagedBits dropped; // freed by the comparison: shown allocated, claimed by nothing
char descbuf[256];

const char *describe(block_use kind, uint32_t owner) {
    auto o = static_cast<unsigned long>(owner);
    switch (kind) {
    case USE_SUPERBLOCK:
        snprintf(descbuf, sizeof descbuf, "superblock");
        break;
    case USE_FREEMAPBLOCK:
        snprintf(descbuf, sizeof descbuf, "freemap block %lu", o);
        break;
    case USE_INODE:
        snprintf(descbuf, sizeof descbuf, "inode %lu", o);
        break;
    case USE_INDIRECT:
        snprintf(descbuf, sizeof descbuf, "indirect block of inode %lu", o);
        break;
    case USE_DIRDATA:
        snprintf(descbuf, sizeof descbuf, "directory data from inode %lu", o);
        break;
    case USE_FILEDATA:
        snprintf(descbuf, sizeof descbuf, "file data from inode %lu", o);
        break;
    case USE_BEYOND_END:
        snprintf(descbuf, sizeof descbuf, "past the end of the fs");
        break;
    default:
        OCHRE_ASSERT(!"unknown block use");
    }
    return descbuf;
}

void reportfreemap(uint32_t mapblock, uint32_t byteindex, uint8_t bits, const char *word) {
    for (uint32_t k = 0; k < 8; k++) {
        if (bits & (1u << k)) {
            uint64_t block = ochre::bitblock(mapblock, byteindex, k);
            report<Problem::BLOCK_SHOWN_WRONG>(static_cast<unsigned long>(block), word);
        }
    }
}

} // namespace

void freemap_setup() {
    uint32_t n = sb_totalblocks();
    uint32_t m = sb_freemapblocks();
    size_t bytes = size_t{m} * OCHRE_BLOCKSIZE;
    freemapdata = static_cast<uint8_t *>(domalloc(bytes));
    tofreedata = static_cast<uint8_t *>(domalloc(bytes));
    memset(freemapdata, 0, bytes);
    memset(tofreedata, 0, bytes);
    mapbits = uint64_t{m} * OCHRE_FREEMAPBITS;

    for (uint64_t b = n; b < mapbits; b++) {
        freemap_blockinuse(static_cast<uint32_t>(b), USE_BEYOND_END, 0);
    }
    freemap_blockinuse(0, USE_SUPERBLOCK, 0);
    for (uint32_t i = 0; i < m; i++) {
        freemap_blockinuse(OCHRE_FREEMAP_START + i, USE_FREEMAPBLOCK, i);
    }
}

void freemap_blockinuse(uint32_t block, block_use kind, uint32_t owner) {
    OCHRE_ASSERT(block < mapbits);
    uint64_t byte = ochre::bitbyte(block);
    uint8_t mask = ochre::bitmask(block);
    tofreedata[byte] &= static_cast<uint8_t>(~mask);
    if (freemapdata[byte] & mask) {
        report<Problem::BLOCK_IN_USE>(static_cast<unsigned long>(block), describe(kind, owner));
    }
    freemapdata[byte] |= mask;
    if (kind != USE_BEYOND_END) {
        blocksinuse++;
        progress_advance(1);
    }
}

void freemap_blockfree(uint32_t block) {
    OCHRE_ASSERT(block < mapbits);
    uint64_t byte = ochre::bitbyte(block);
    uint8_t mask = ochre::bitmask(block);
    if ((tofreedata[byte] & mask) || (freemapdata[byte] & mask)) {
        return;
    }
    tofreedata[byte] |= mask;
}

namespace {

// Blocks the stored bitmap shows wrongly, counted over the whole comparison.
struct Shown {
    uint32_t free = 0; // in use, shown free
    uint32_t used = 0; // not in use, shown allocated
};

// Compares bitmap block i with the maps and corrects it in buf; true when it changed.
bool comparemapblock(uint32_t i, ochre_freemapblock &buf, Shown &shown) {
    bool changed = false;
    const uint8_t *expected = freemapdata + size_t{i} * OCHRE_BLOCKSIZE;
    const uint8_t *tofree = tofreedata + size_t{i} * OCHRE_BLOCKSIZE;
    for (uint32_t j = 0; j < OCHRE_BLOCKSIZE; j++) {
        uint8_t e = expected[j];
        uint8_t t = tofree[j];
        uint8_t d = buf.bits[j];
        OCHRE_ASSERT((e & t) == 0);
        if (d == e) {
            continue;
        }
        // Released blocks still shown allocated are corrected without a word.
        auto dprime = static_cast<uint8_t>(d & ~t);
        auto missing = static_cast<uint8_t>(e & ~dprime);
        auto extra = static_cast<uint8_t>(dprime & ~e);
        if (missing != 0) {
            shown.free += static_cast<uint32_t>(std::popcount(missing));
            reportfreemap(i, j, missing, "free");
        }
        if (extra != 0) {
            shown.used += static_cast<uint32_t>(std::popcount(extra));
            reportfreemap(i, j, extra, "allocated");
            for (unsigned bits = extra; bits != 0; bits &= bits - 1) {
                dropped.set(static_cast<uint32_t>(
                    ochre::bitblock(i, j, static_cast<uint32_t>(std::countr_zero(bits)))));
            }
        }
        buf.bits[j] = e;
        changed = true;
    }
    return changed;
}

} // namespace

void freemap_check() {
    uint32_t m = sb_freemapblocks();
    Shown shown;
    ochre_freemapblock buf;
    for (uint32_t i = 0; i < m; i++) {
        ochre_readfreemapblock(i, &buf);
        if (comparemapblock(i, buf, shown)) {
            ochre_writefreemapblock(i, &buf);
        }
    }
    if (shown.free != 0) {
        report<Problem::BLOCKS_SHOWN_FREE>(static_cast<unsigned long>(shown.free));
    }
    if (shown.used != 0) {
        report<Problem::BLOCKS_SHOWN_USED>(static_cast<unsigned long>(shown.used));
    }
}

uint64_t freemap_blocksused() {
    return blocksinuse;
}

void freemap_reset() {
    free(freemapdata);
    free(tofreedata);
    freemapdata = tofreedata = nullptr;
    mapbits = 0;
    blocksinuse = 0;
    dropped.reset();
}

const PagedBits &freemap_dropped() {
    return dropped;
}
