// Byte order of the ochre volume format: every integer field is stored big-endian.
//
// The one place that converts records between disk order and host order. Each conversion
// is its own inverse, so the same call serves reading and writing. Nothing here does I/O.
#pragma once

#include "ochreformat.h"

#include <bit>
#include <cstdint>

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

} // namespace ochre
