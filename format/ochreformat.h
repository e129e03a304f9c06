// The ochre volume format: constants, on-disk records and the rules that need neither I/O nor
// the byte order (limits, the block map, the bitmap's bit order, the superblock's verdict).
//
// A record in memory has exactly the disk layout; only its integer fields differ, being in
// host order once ochrecodec.h has converted it. Nothing here knows the byte order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t OCHRE_MAGIC = 0xABADF001u;
inline constexpr uint32_t OCHRE_BLOCKSIZE = 512;
inline constexpr uint32_t OCHRE_VOLNAME_SIZE = 32;
inline constexpr uint32_t OCHRE_NDIRECT = 15;
inline constexpr uint32_t OCHRE_DBPERIDB = 128;
inline constexpr uint32_t OCHRE_NAMELEN = 60;
inline constexpr uint32_t OCHRE_ROOTDIR_INO = 1;
inline constexpr uint32_t OCHRE_FREEMAP_START = 2;
inline constexpr uint32_t OCHRE_FREEMAPBITS = OCHRE_BLOCKSIZE * 8;
inline constexpr uint16_t OCHRE_TYPE_FILE = 1;
inline constexpr uint16_t OCHRE_TYPE_DIR = 2;

// Largest block count whose bitmap size still fits the 32-bit computation below.
inline constexpr uint32_t OCHRE_MAXBLOCKS = 0xFFFFF000u;
// Data blocks a file or directory can address: the direct pointers and one indirect block.
inline constexpr uint32_t OCHRE_MAXFILEBLOCKS = OCHRE_NDIRECT + OCHRE_DBPERIDB;
inline constexpr uint32_t OCHRE_DIRENTRY_SIZE = 64;
inline constexpr uint32_t OCHRE_DIRENTRIES_PER_BLOCK = OCHRE_BLOCKSIZE / OCHRE_DIRENTRY_SIZE;

// The limits of what a volume holds.
inline constexpr uint32_t OCHRE_MAXNAME = OCHRE_NAMELEN - 1;       // bytes in a name
inline constexpr uint32_t OCHRE_MAXLABEL = OCHRE_VOLNAME_SIZE - 1; // bytes in the volume name
inline constexpr uint32_t OCHRE_MAXFILESIZE = OCHRE_MAXFILEBLOCKS * OCHRE_BLOCKSIZE;
// Entries of a directory, "." and ".." included: entries from here on would lie in blocks
// that have no place in an inode.
inline constexpr uint32_t OCHRE_MAXDIRENTRIES = OCHRE_MAXFILEBLOCKS * OCHRE_DIRENTRIES_PER_BLOCK;
inline constexpr uint32_t OCHRE_MAXLINKS = 0xFFFF; // what oi_linkcount holds
// The smallest volume: superblock, root inode, one bitmap block and the root's data block.
inline constexpr uint32_t OCHRE_MINBLOCKS = 4;

// Computed in 32 bits on purpose: above OCHRE_MAXBLOCKS the sum wraps and the result is 0,
// which is how the format marks such a count unusable.
constexpr uint32_t OCHRE_FREEMAPBLOCKS(uint32_t nblocks) {
    return static_cast<uint32_t>(nblocks + (OCHRE_FREEMAPBITS - 1)) / OCHRE_FREEMAPBITS;
}

namespace ochre {

// The block map. Data block j of an inode has its pointer in oi_direct[j] for the first
// OCHRE_NDIRECT blocks, then in slot j - OCHRE_NDIRECT of the indirect block; a block from
// OCHRE_MAXFILEBLOCKS on has no place at all.
struct PtrSlot {
    bool mapped;    // false from OCHRE_MAXFILEBLOCKS on
    bool indirect;  // in the indirect block (true for an unmapped block too)
    uint32_t index; // in oi_direct or in the indirect block's ptrs
};
constexpr PtrSlot ptrslot(uint64_t j) {
    if (j < OCHRE_NDIRECT) {
        return {true, false, static_cast<uint32_t>(j)};
    }
    if (j < OCHRE_MAXFILEBLOCKS) {
        return {true, true, static_cast<uint32_t>(j - OCHRE_NDIRECT)};
    }
    return {false, true, 0};
}

// Data blocks that bytes fill; in 64 bits, so that no 32-bit size wraps to fewer blocks.
constexpr uint64_t datablocks(uint64_t bytes) {
    return (bytes + OCHRE_BLOCKSIZE - 1) / OCHRE_BLOCKSIZE;
}
// Whether n data blocks need the indirect block.
constexpr bool needsindirect(uint64_t n) {
    return n > OCHRE_NDIRECT;
}
// Blocks an inode with n data blocks holds besides itself: the data and the indirect block.
constexpr uint64_t withindirect(uint64_t n) {
    return n + (needsindirect(n) ? 1 : 0);
}

// The bitmap's bit order: block b is bit b % 8, least significant first, of byte b / 8 of
// the map (bitmap block b / OCHRE_FREEMAPBITS); a set bit is a block in use. Bytes only:
// the bitmap is never byte-swapped.
constexpr uint64_t bitbyte(uint64_t b) {
    return b / 8;
}
constexpr uint8_t bitmask(uint64_t b) {
    return static_cast<uint8_t>(1u << (b % 8));
}
constexpr bool testbit(const uint8_t *map, uint64_t b) {
    return (map[bitbyte(b)] & bitmask(b)) != 0;
}
constexpr void setbit(uint8_t *map, uint64_t b) {
    map[bitbyte(b)] |= bitmask(b);
}
constexpr void clearbit(uint8_t *map, uint64_t b) {
    map[bitbyte(b)] &= static_cast<uint8_t>(~bitmask(b));
}
// The block that bit `bit` of byte `byte` of bitmap block `mapblock` stands for.
constexpr uint64_t bitblock(uint32_t mapblock, uint32_t byte, uint32_t bit) {
    return uint64_t{mapblock} * OCHRE_FREEMAPBITS + uint64_t{byte} * 8 + bit;
}
// Blocks in use among blocks 0 to n-1 of map.
constexpr uint64_t usedbelow(const uint8_t *map, uint64_t n) {
    uint64_t used = 0;
    for (uint64_t i = 0; i < n / 8; i++) {
        used += static_cast<uint64_t>(std::popcount(map[i]));
    }
    if (n % 8 != 0) {
        used += static_cast<uint64_t>(
            std::popcount(static_cast<uint8_t>(map[n / 8] & ((1u << (n % 8)) - 1))));
    }
    return used;
}

// The first block past the bitmap of a volume of n blocks: where inodes and data may start.
constexpr uint32_t firstdata(uint32_t n) {
    return OCHRE_FREEMAP_START + OCHRE_FREEMAPBLOCKS(n);
}

} // namespace ochre

struct ochre_superblock {
    uint32_t sb_magic;
    uint32_t sb_nblocks;
    char sb_volname[OCHRE_VOLNAME_SIZE];
    char sb_reserved[472];
};

struct ochre_inode {
    uint32_t oi_size;
    uint16_t oi_type;
    uint16_t oi_linkcount;
    uint32_t oi_direct[OCHRE_NDIRECT];
    uint32_t oi_indirect;
    char oi_waste[440];
};

struct ochre_direntry {
    uint32_t od_ino;
    char od_name[OCHRE_NAMELEN];
};

// An indirect block: block numbers of data blocks 15 to 142.
struct ochre_indirect {
    uint32_t ptrs[OCHRE_DBPERIDB];
};

// One block of the free-block bitmap; bytes only, never byte-swapped.
struct ochre_freemapblock {
    uint8_t bits[OCHRE_BLOCKSIZE];
};

namespace ochre {

// Whether a superblock (in host order) can be trusted for the rest of a volume, checked in
// this order.
enum class SbVerdict {
    OK,
    NOT_OCHRE,  // no magic number
    BAD_COUNT,  // a block count of 0, or past OCHRE_MAXBLOCKS
    PAST_IMAGE, // more blocks than the image: the bitmap it implies would lie over other data
};
constexpr SbVerdict sbverdict(const ochre_superblock &sb, uint64_t imageblocks) {
    if (sb.sb_magic != OCHRE_MAGIC) {
        return SbVerdict::NOT_OCHRE;
    }
    if (sb.sb_nblocks == 0 || sb.sb_nblocks > OCHRE_MAXBLOCKS) {
        return SbVerdict::BAD_COUNT;
    }
    return sb.sb_nblocks > imageblocks ? SbVerdict::PAST_IMAGE : SbVerdict::OK;
}

} // namespace ochre

static_assert(sizeof(ochre_superblock) == OCHRE_BLOCKSIZE);
static_assert(offsetof(ochre_superblock, sb_nblocks) == 4);
static_assert(offsetof(ochre_superblock, sb_volname) == 8);
static_assert(offsetof(ochre_superblock, sb_reserved) == 40);

static_assert(sizeof(ochre_inode) == OCHRE_BLOCKSIZE);
static_assert(offsetof(ochre_inode, oi_type) == 4);
static_assert(offsetof(ochre_inode, oi_linkcount) == 6);
static_assert(offsetof(ochre_inode, oi_direct) == 8);
static_assert(offsetof(ochre_inode, oi_indirect) == 68);
static_assert(offsetof(ochre_inode, oi_waste) == 72);

static_assert(sizeof(ochre_direntry) == OCHRE_DIRENTRY_SIZE);
static_assert(offsetof(ochre_direntry, od_name) == 4);
static_assert(sizeof(ochre_indirect) == OCHRE_BLOCKSIZE);
static_assert(sizeof(ochre_freemapblock) == OCHRE_BLOCKSIZE);

static_assert(OCHRE_FREEMAPBLOCKS(4096) == 1);
static_assert(OCHRE_FREEMAPBLOCKS(4097) == 2);
static_assert(OCHRE_FREEMAPBLOCKS(OCHRE_MAXBLOCKS) == 1048575);
static_assert(OCHRE_FREEMAPBLOCKS(OCHRE_MAXBLOCKS + 1) == 0);

static_assert(!ochre::ptrslot(14).indirect && ochre::ptrslot(14).index == 14);
static_assert(ochre::ptrslot(15).indirect && ochre::ptrslot(15).index == 0);
static_assert(ochre::ptrslot(142).mapped && ochre::ptrslot(142).index == 127);
static_assert(!ochre::ptrslot(143).mapped);
static_assert(ochre::withindirect(15) == 15 && ochre::withindirect(16) == 17);
static_assert(ochre::datablocks(0xFFFFFFFFu) == 8388608);
static_assert(ochre::bitblock(1, 2, 3) == 4096 + 19 && ochre::bitmask(19) == 0x08);
static_assert(ochre::firstdata(4096) == 3 && ochre::firstdata(4097) == 4);
static_assert(OCHRE_MAXFILESIZE == 73216 && OCHRE_MAXDIRENTRIES == 1144);
