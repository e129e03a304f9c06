// Byte order of the ochre volume format: every integer field is stored big-endian.
//
// The one place that converts records between disk order and host order. Each conversion
// is its own inverse, so the same call serves reading and writing. Nothing here does I/O.
#pragma once

#include "ochreformat.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ochre {

constexpr uint32_t be32(uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        return __builtin_bswap32(v);
    } else {
        return v;
    }
}
constexpr uint16_t be16(uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        return __builtin_bswap16(v);
    } else {
        return v;
    }
}

constexpr void convert(ochre_superblock &sb) {
    sb.sb_magic = be32(sb.sb_magic);
    sb.sb_nblocks = be32(sb.sb_nblocks);
}

constexpr void convert(ochre_inode &inode) {
    inode.oi_size = be32(inode.oi_size);
    inode.oi_type = be16(inode.oi_type);
    inode.oi_linkcount = be16(inode.oi_linkcount);
    for (uint32_t &p : inode.oi_direct) {
        p = be32(p);
    }
    inode.oi_indirect = be32(inode.oi_indirect);
}

constexpr void convert(ochre_indirect &ind) {
    for (uint32_t &p : ind.ptrs) {
        p = be32(p);
    }
}

constexpr void convert(ochre_direntry &entry) {
    entry.od_ino = be32(entry.od_ino);
}

// One directory block: OCHRE_DIRENTRIES_PER_BLOCK entries.
constexpr void convertdirblock(ochre_direntry *entries) {
    for (uint32_t i = 0; i < OCHRE_DIRENTRIES_PER_BLOCK; i++) {
        convert(entries[i]);
    }
}

// Entry s of a directory block as it lies on disk, read and written through its bytes (the
// block is any byte buffer; no record is overlaid on it).
inline uint32_t direntryino(const uint8_t *block, uint32_t s) {
    uint32_t v;
    std::memcpy(&v, block + s * OCHRE_DIRENTRY_SIZE + offsetof(ochre_direntry, od_ino), sizeof v);
    return be32(v);
}
// The name up to its NUL or the end of its field: a view into block.
inline std::string_view direntryname(const uint8_t *block, uint32_t s) {
    const char *name = reinterpret_cast<const char *>(block + s * OCHRE_DIRENTRY_SIZE +
                                                      offsetof(ochre_direntry, od_name));
    return {name, strnlen(name, OCHRE_NAMELEN)};
}
// Writes entry s: ino and name (at most OCHRE_MAXNAME bytes), the rest of the entry zero.
inline void putdirentry(uint8_t *block, uint32_t s, uint32_t ino, std::string_view name) {
    uint8_t *e = block + s * OCHRE_DIRENTRY_SIZE;
    std::memset(e, 0, OCHRE_DIRENTRY_SIZE);
    uint32_t v = be32(ino);
    std::memcpy(e + offsetof(ochre_direntry, od_ino), &v, sizeof v);
    if (!name.empty()) { // an empty view's data() may be null, which memcpy must not get
        std::memcpy(e + offsetof(ochre_direntry, od_name), name.data(),
                    name.size() < OCHRE_MAXNAME ? name.size() : OCHRE_MAXNAME);
    }
}

// The first block of a new directory, in disk order: "." naming the directory, ".." its
// parent, every other entry empty.
inline void newdirblock(uint8_t *block, uint32_t self, uint32_t parent) {
    std::memset(block, 0, OCHRE_BLOCKSIZE);
    putdirentry(block, 0, self, ".");
    putdirentry(block, 1, parent, "..");
}

} // namespace ochre
