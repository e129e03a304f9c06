// File data: reading, writing and truncating files, and their block counts.
#include "volimpl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ochre::vol {

namespace impl {

// Writes len bytes of data as blocks[0..], zero-padding the last; returns the block map.
Status writedata(Volume &v, const uint8_t *data, size_t len, const uint32_t *blocks) {
    // The caller must supply at least blocksfor(len) block numbers, since that count alone bounds
    // the loop over blocks.
    uint32_t nb = blocksfor(len);
    for (uint32_t j = 0; j < nb; j++) {
        uint8_t buf[BS];
        size_t off = size_t{j} * BS;
        // With len = BS + 10, block 0 gets a chunk of BS and block 1 a chunk of 10, followed by BS
        // - 10 zero bytes.
        size_t chunk = std::min<size_t>(BS, len - off);
        std::memcpy(buf, data + off, chunk);
        std::memset(buf + chunk, 0, BS - chunk);
        VOL_TRY(writedatablock(v, blocks[j], buf));
    }
    return ok();
}

} // namespace impl

using namespace impl;

// The block count comes from listing the blocks the inode holds, not from its size: a file with
// holes holds fewer than its size suggests. Any type but a directory is reported as a file.
Status vol_stat(Volume &vol, uint32_t ino, Stat *out) {
    Map m;
    VOL_TRY(loadmap(vol, ino, &m));
    std::vector<uint32_t> held;
    VOL_TRY(heldblocks(vol, m, &held));
    out->ino = ino;
    out->type = m.inode.oi_type == OCHRE_TYPE_DIR ? Type::Dir : Type::File;
    out->links = m.inode.oi_linkcount;
    out->size = m.inode.oi_size;
    out->blocks = static_cast<uint32_t>(held.size());
    return ok();
}

// Reads up to len bytes and stops at the end of the file. got stays 0 on every failure, even when
// part of buf has been filled, and a read at or past the end succeeds with 0.
Status vol_read(Volume &vol, uint32_t ino, uint64_t offset, void *buf, size_t len, size_t *got) {
    *got = 0;
    Map m;
    VOL_TRY(loadmap(vol, ino, &m));
    if (m.inode.oi_type != OCHRE_TYPE_FILE) {
        return fail(EISDIR, "inode " + std::to_string(ino) + ": " + strerror(EISDIR));
    }
    uint64_t size = m.inode.oi_size;
    if (offset >= size) {
        return ok();
    }
    // Size 100, offset 90 and len 50 give end 100, so got becomes 10.
    uint64_t end = std::min<uint64_t>(size, offset + len);
    auto *out = static_cast<uint8_t *>(buf);
    // Only the first chunk can start inside a block. Offset BS - 4 with 10 bytes to read takes 4
    // bytes from block 0, then 6 from the start of block 1.
    for (uint64_t p = offset; p < end;) {
        auto j = static_cast<uint32_t>(p / BS);
        auto within = static_cast<uint32_t>(p % BS);
        auto chunk = static_cast<uint32_t>(std::min<uint64_t>(BS - within, end - p));
        uint32_t b = 0;
        VOL_TRY(m.get(vol, j, &b));
        // Block 0 is the superblock, so a pointer of 0 can mean a hole: it reads as zeros without
        // touching the device.
        if (b == 0) {
            std::memset(out + (p - offset), 0, chunk);
        } else {
            Status ds = vol.dev->read(b, out + (p - offset), within, chunk);
            if (!ds.ok()) {
                return ds;
            }
        }
        p += chunk;
    }
    *got = static_cast<size_t>(end - offset);
    return ok();
}

// Writes data blocks first, then the indirect block, then the inode. Blocks that fill holes become
// reachable only once their pointers are stored, but blocks the file already has are overwritten
// in place, so a failure midway can leave new bytes in them.
Status vol_write(Volume &vol, uint32_t ino, uint64_t offset, const void *buf, size_t len) {
    VOL_TRY(requirewritable(vol));
    Map m;
    VOL_TRY(loadmap(vol, ino, &m));
    if (m.inode.oi_type != OCHRE_TYPE_FILE) {
        return fail(EISDIR, "inode " + std::to_string(ino) + ": " + strerror(EISDIR));
    }
    if (len == 0) {
        return ok();
    }
    // Compared by subtraction so that offset + len cannot wrap; the first test keeps the
    // subtraction from going below zero.
    if (offset > VOL_MAXFILE || len > VOL_MAXFILE - offset) {
        return fail(EFBIG, "inode " + std::to_string(ino) + ": a file holds at most " +
                               std::to_string(VOL_MAXFILE) + " bytes");
    }
    // The indirect pointers are loaded before anything is claimed, so a failure to read them
    // leaves the volume as it was.
    VOL_TRY(m.load(vol));
    uint64_t oldsize = m.inode.oi_size;
    uint64_t end = offset + len;
    auto first = static_cast<uint32_t>(offset / BS);
    // The - 1 keeps a write that ends on a block boundary out of the next block: offset 0 with len
    // BS gives last 0. It relies on len not being 0 here.
    auto last = static_cast<uint32_t>((end - 1) / BS);
    // Bytes past the old end of the file in its last block are zero on a volume this library
    // wrote; one written by anything else may hold other bytes there, so the block holding
    // the old end is rewritten when the file grows past it.
    uint32_t tailblock = oldsize % BS != 0 && end > oldsize ? static_cast<uint32_t>(oldsize / BS)
                                                            : OCHRE_MAXFILEBLOCKS;
    uint32_t need = 0;
    // Counts the holes in the range so that one claim covers them all. The count must match what
    // rewrite takes from blocks.
    for (uint32_t j = first; j <= last; j++) {
        uint32_t b = 0;
        VOL_TRY(m.get(vol, j, &b));
        need += b == 0;
    }
    // Looking at the last block is enough, as the indirect slots follow the direct ones. Three
    // holes and a new indirect block claim 4: blocks[0] to blocks[2] hold data, blocks[3] the
    // pointers.
    bool newind = ptrslot(last).indirect && m.inode.oi_indirect == 0;
    std::vector<uint32_t> blocks;
    VOL_TRY(claim(vol, need + (newind ? 1 : 0), &blocks, {&m}));
    size_t next = 0;
    // Builds the new content of file block j from the old bytes that stay and the caller's bytes,
    // gives it a claimed block if it was a hole, and writes it. The new pointer is only in m until
    // the inode or indirect block is stored.
    auto rewrite = [&](uint32_t j) -> Status {
        uint32_t b = 0;
        Status s = m.get(vol, j, &b);
        if (!s.ok()) {
            return s;
        }
        uint8_t block[BS] = {};
        uint64_t lo = uint64_t{j} * BS;
        bool whole = offset <= lo && end >= lo + BS;
        // The old content is read only if some of it survives: not for a hole, a fully overwritten
        // block or one starting at or past the old end. In those cases the zeroed buffer is the
        // right start.
        if (b != 0 && !whole && oldsize > lo) {
            Status ds = vol.dev->read(b, block);
            if (!ds.ok()) {
                return ds;
            }
            if (oldsize < lo + BS) {
                std::memset(block + (oldsize - lo), 0, lo + BS - oldsize);
            }
        }
        if (b == 0) {
            b = blocks.at(next++);
            m.set(j, b);
        }
        uint64_t from = std::max(offset, lo);
        uint64_t to = std::min(end, lo + BS);
        // False for the tail block, which lies wholly before offset. With j = 0 and offset 2 * BS,
        // from is 2 * BS and to is BS, so nothing is copied and the block is written back with its
        // end cleared.
        if (from < to) {
            std::memcpy(block + (from - lo), static_cast<const uint8_t *>(buf) + (from - offset),
                        to - from);
        }
        return writedatablock(vol, b, block);
    };
    // A tail block at or after first is handled by the loop below. A tail that is a hole is left
    // alone: it reads as zeros already, and need did not count a block for it.
    if (tailblock < first) {
        uint32_t b = 0;
        Status st = m.get(vol, tailblock, &b);
        if (st.ok() && b != 0) {
            st = rewrite(tailblock);
        }
        if (!st.ok()) {
            return st;
        }
    }
    for (uint32_t j = first; j <= last; j++) {
        VOL_TRY(rewrite(j));
    }
    // The data blocks have used up the first need entries, so next now stands at the extra one
    // claimed for the pointers.
    if (newind) {
        m.inode.oi_indirect = blocks.at(next++);
    }
    if (ptrslot(last).indirect) {
        VOL_TRY(storeindirect(vol, ino, m.inode.oi_indirect, m.ind));
    }
    // A write inside the file must not shorten it, hence the larger of the two sizes.
    m.inode.oi_size = static_cast<uint32_t>(std::max(oldsize, end));
    return storeinode(vol, ino, m.inode);
}

// Sets the size either way. Growing claims no blocks, so the added range reads as holes; shrinking
// drops the pointers first and frees their blocks last.
Status vol_truncate(Volume &vol, uint32_t ino, uint64_t size) {
    VOL_TRY(requirewritable(vol));
    Map m;
    VOL_TRY(loadmap(vol, ino, &m));
    if (m.inode.oi_type != OCHRE_TYPE_FILE) {
        return fail(EISDIR, "inode " + std::to_string(ino) + ": " + strerror(EISDIR));
    }
    if (size > VOL_MAXFILE) {
        return fail(EFBIG, "inode " + std::to_string(ino) + ": a file holds at most " +
                               std::to_string(VOL_MAXFILE) + " bytes");
    }
    uint64_t oldsize = m.inode.oi_size;
    if (size == oldsize) {
        return ok();
    }
    VOL_TRY(m.load(vol));
    // The block that will hold the end: bytes past the end in it become zero, so that a later
    // growth reads zeros there.
    uint64_t zerofrom = std::min(size, oldsize);
    // Shrinking to 10 or growing from 10 both clear block 0 from byte 10 on. On a block boundary
    // there is no partial block to clear.
    if (zerofrom % BS != 0) {
        uint32_t b = 0;
        VOL_TRY(m.get(vol, static_cast<uint32_t>(zerofrom / BS), &b));
        if (b != 0) {
            uint8_t block[BS];
            Status ds = vol.dev->read(b, block);
            if (!ds.ok()) {
                return ds;
            }
            std::memset(block + zerofrom % BS, 0, BS - zerofrom % BS);
            VOL_TRY(writedatablock(vol, b, block));
        }
    }
    std::vector<uint32_t> freed;
    uint32_t nb = blocksfor(size);
    // The cap keeps a stored size larger than the map can describe from taking j past the last
    // pointer. When the file grows, nb is at least oldnb and the loop does nothing.
    uint32_t oldnb = std::min(blocksfor(oldsize), OCHRE_MAXFILEBLOCKS);
    for (uint32_t j = nb; j < oldnb; j++) {
        uint32_t b = 0;
        VOL_TRY(m.get(vol, j, &b));
        if (b != 0) {
            freed.push_back(b);
            m.set(j, 0);
        }
    }
    // An indirect block left without pointers is freed with the data. Otherwise it is rewritten
    // only if the old size reached into it and some block was dropped.
    if (m.inode.oi_indirect != 0) {
        if (m.indirectempty()) {
            freed.push_back(m.inode.oi_indirect);
            m.inode.oi_indirect = 0;
        } else if (needsindirect(oldnb) && !freed.empty()) {
            VOL_TRY(storeindirect(vol, ino, m.inode.oi_indirect, m.ind));
        }
    }
    m.inode.oi_size = static_cast<uint32_t>(size);
    // The inode goes first: if marking the blocks free then fails, they are lost to use but no
    // stored pointer names a block that could be handed out again.
    VOL_TRY(storeinode(vol, ino, m.inode));
    return markblocks(vol, freed, false);
}

// Returns the pointers as stored, zeros included and not cut at the file's size. It takes
// directories as well as files; indirectptrs is empty when there is no indirect block.
Status vol_blockmap(Volume &vol, uint32_t ino, BlockMap *map) {
    Map m;
    VOL_TRY(loadmap(vol, ino, &m));
    VOL_TRY(m.load(vol));
    map->direct.assign(std::begin(m.inode.oi_direct), std::end(m.inode.oi_direct));
    map->indirect = m.inode.oi_indirect;
    map->indirectptrs.clear();
    if (m.inode.oi_indirect != 0) {
        map->indirectptrs.assign(std::begin(m.ind.ptrs), std::end(m.ind.ptrs));
    }
    return ok();
}

} // namespace ochre::vol
