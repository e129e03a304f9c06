// Claims come from the volume's own structures (at setup) and from Phase 1; a block claimed
// twice is a crosslink, reported and left alone. Blocks that Phase 1 let go of are kept in
// a second map so that the comparison corrects them without a message of its own.
#include "freemap.h"

#include "ochre.h"
#include "progress.h"
#include "sb.h"
#include "utils.h"

#include <bit>
#include <cstdio>
#include <cstring>

namespace {

uint8_t *freemapdata; // expected in-use map
uint8_t *tofreedata;  // released by Phase 1 and not claimed since
uint64_t mapbits;     // capacity of both maps in blocks
uint64_t blocksinuse;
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
            uint64_t block = uint64_t{mapblock} * OCHRE_FREEMAPBITS + byteindex * 8 + k;
            report(Level::Warning, "Block %lu erroneously shown %s in freemap",
                   static_cast<unsigned long>(block), word);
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
    uint32_t byte = block / 8;
    auto mask = static_cast<uint8_t>(1u << (block % 8));
    tofreedata[byte] &= static_cast<uint8_t>(~mask);
    if (freemapdata[byte] & mask) {
        report(Level::Unrecov, "Block %lu (used as %s) already in use! (NOT FIXED)",
               static_cast<unsigned long>(block), describe(kind, owner));
    }
    freemapdata[byte] |= mask;
    if (kind != USE_BEYOND_END) {
        blocksinuse++;
        progress_advance(1);
    }
}

void freemap_blockfree(uint32_t block) {
    OCHRE_ASSERT(block < mapbits);
    uint32_t byte = block / 8;
    auto mask = static_cast<uint8_t>(1u << (block % 8));
    if ((tofreedata[byte] & mask) || (freemapdata[byte] & mask)) {
        return;
    }
    tofreedata[byte] |= mask;
}

void freemap_check() {
    uint32_t m = sb_freemapblocks();
    uint32_t shownfree = 0;
    uint32_t shownused = 0;
    ochre_freemapblock buf;
    for (uint32_t i = 0; i < m; i++) {
        ochre_readfreemapblock(i, &buf);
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
            auto dprime = static_cast<uint8_t>(d & ~t);
            auto missing = static_cast<uint8_t>(e & ~dprime);
            auto extra = static_cast<uint8_t>(dprime & ~e);
            if (missing != 0) {
                shownfree += static_cast<uint32_t>(std::popcount(missing));
                reportfreemap(i, j, missing, "free");
            }
            if (extra != 0) {
                shownused += static_cast<uint32_t>(std::popcount(extra));
                reportfreemap(i, j, extra, "allocated");
            }
            buf.bits[j] = e;
            changed = true;
        }
        if (changed) {
            ochre_writefreemapblock(i, &buf);
        }
    }
    if (shownfree != 0) {
        report(Level::Recov, "%lu blocks erroneously shown free in freemap (fixed)",
               static_cast<unsigned long>(shownfree));
    }
    if (shownused != 0) {
        report(Level::Recov, "%lu blocks erroneously shown used in freemap (fixed)",
               static_cast<unsigned long>(shownused));
    }
}

uint64_t freemap_blocksused() {
    return blocksinuse;
}
