// The volume library's own declarations, shared by its files and by nothing outside volume/.
//
// The bitmap lives in memory for the life of a Volume (one bit per block) and every change to
// it is written through at once, bitmap block by bitmap block. Metadata blocks (inodes,
// directory blocks, indirect blocks) go through a small write-through cache, so that a
// directory scanned for every name added to it is read from the device once; file data is
// never cached.
#pragma once

#include "volume.h"

#include "ochrecodec.h"
#include "ochreformat.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Returns the status of a step from the calling function when the step failed.
#define VOL_TRY(expr)                                                                              \
    do {                                                                                           \
        if (Status vol_try_st = (expr); !vol_try_st.ok()) {                                        \
            return vol_try_st;                                                                     \
        }                                                                                          \
    } while (0)

namespace ochre::vol {

namespace impl {

constexpr uint32_t BS = OCHRE_BLOCKSIZE;
constexpr uint32_t EPB = OCHRE_DIRENTRIES_PER_BLOCK;
constexpr uint32_t CACHE_SLOTS = 8192; // 4 MiB of metadata
constexpr uint32_t CACHE_LOCKS = 64;

struct CacheSlot {
    uint32_t block = 0; // 0: empty (block 0 is never cached)
    uint32_t owner = 0; // the inode whose inode, indirect or directory block it is
    std::array<uint8_t, BS> data;
};

} // namespace impl

struct Volume {
    std::unique_ptr<BlockDev> dev;
    bool writable = false;
    bool failed = false;    // a write failed: memory and device may disagree, no more changes
    bool rehearsal = false; // file data is not written (see vol_rehearse)
    uint32_t nblocks = 0;
    uint32_t mapblocks = 0;
    uint32_t firstdata = 0; // first block that an inode or data block may use
    ochre_superblock sb{};  // host order
    std::vector<uint8_t> bitmap;
    uint32_t used = 0; // bits set below nblocks
    uint32_t rotor = 0;
    std::vector<impl::CacheSlot> cache;
    // Guard cache against readers side by side, slot % CACHE_LOCKS each; a change runs alone
    // and needs them not.
    std::array<std::mutex, impl::CACHE_LOCKS> cachelocks;
    std::function<bool(uint32_t)> held; // see vol_keepunlinked
};

namespace impl {

// ---- statuses (store.cpp)

inline Status fail(int error, std::string message) {
    return {error, std::move(message)};
}

inline Status ok() {
    return {};
}

Status devfail(Volume &v, const Status &st, bool writing);
Status damaged(uint32_t ino, const std::string &what);
// Damage found before a change that it would spread: the change is refused and the volume
// left for the checker.
Status unclean(const std::string &what);

inline std::string quoted(std::string_view name) {
    return vol_escape(name);
}

Status named(int error, std::string_view name);
Status requirewritable(Volume &v);

// ---- blocks and the cache (store.cpp)

inline CacheSlot &slotof(Volume &v, uint32_t b) {
    return v.cache[b % CACHE_SLOTS];
}

// Reads a metadata block of inode owner through the cache into out (BS bytes). A copy, so that
// readers side by side can refill slots under each other.
Status readmeta(Volume &v, uint32_t b, uint32_t owner, uint8_t *out);
// Writes block b; owner is the inode whose metadata it holds (it is then cached), 0 for the
// superblock, the bitmap and file data.
Status writeblock(Volume &v, uint32_t b, const void *buf, uint32_t owner);
// A block of file data. A rehearsal does not keep it: nothing it checks reads file data back.
Status writedatablock(Volume &v, uint32_t b, const void *buf);

inline bool validptr(const Volume &v, uint32_t p) {
    return p >= v.firstdata && p < v.nblocks;
}

// An inode in host order, checked as far as every later use relies on: its type, the range of
// its pointers, and for a directory a size in whole entries within the format.
Status loadinode(Volume &v, uint32_t ino, ochre_inode *out);
Status storeinode(Volume &v, uint32_t ino, const ochre_inode &in);
Status loadindirect(Volume &v, uint32_t ino, uint32_t b, ochre_indirect *out);
Status storeindirect(Volume &v, uint32_t ino, uint32_t b, const ochre_indirect &in);

inline uint32_t blocksfor(uint64_t bytes) {
    return static_cast<uint32_t>(datablocks(bytes));
}

// The block map of one inode: its direct pointers and, loaded on demand, its indirect block.
struct Map {
    uint32_t ino = 0;
    ochre_inode inode{};
    ochre_indirect ind{};
    bool indloaded = false;

    Status load(Volume &v) {
        if (!indloaded && inode.oi_indirect != 0) {
            VOL_TRY(loadindirect(v, ino, inode.oi_indirect, &ind));
        }
        if (!indloaded && inode.oi_indirect == 0) {
            ind = {};
        }
        indloaded = true;
        return ok();
    }
    // Block number of data block j (0 for a hole).
    Status get(Volume &v, uint32_t j, uint32_t *b) {
        PtrSlot slot = ptrslot(j);
        if (!slot.indirect) {
            *b = inode.oi_direct[slot.index];
            return ok();
        }
        if (!slot.mapped || inode.oi_indirect == 0) {
            *b = 0;
            return ok();
        }
        VOL_TRY(load(v));
        *b = ind.ptrs[slot.index];
        return ok();
    }
    // j is below OCHRE_MAXFILEBLOCKS.
    void set(uint32_t j, uint32_t b) {
        PtrSlot slot = ptrslot(j);
        (slot.indirect ? ind.ptrs : inode.oi_direct)[slot.index] = b;
    }
    bool indirectempty() const {
        return std::all_of(std::begin(ind.ptrs), std::end(ind.ptrs),
                           [](uint32_t p) { return p == 0; });
    }
};

Status loadmap(Volume &v, uint32_t ino, Map *m);

// ---- the bitmap and allocation (alloc.cpp)

inline bool bitset(const Volume &v, uint32_t b) {
    return testbit(v.bitmap.data(), b);
}

inline uint32_t freeblocks(const Volume &v) {
    return v.nblocks - v.used;
}

// Sets or clears the bits of blocks, then writes each bitmap block that changed once.
Status markblocks(Volume &v, const std::vector<uint32_t> &blocks, bool inuse);
// Every block an inode holds: its own, its indirect block and its data blocks.
Status heldblocks(Volume &v, Map &m, std::vector<uint32_t> *out);
// Claims n free blocks for a call that has loaded the inodes in loaded. A block the bitmap
// shows free that the call can see in use refuses the call before anything is written.
Status claim(Volume &v, uint32_t n, std::vector<uint32_t> *out,
             std::initializer_list<Map *> loaded);

// What goes with one entry of an inode once the entry is gone, found before anything is
// written: for a file with other links a lower count, else every block it holds.
struct Drop {
    uint32_t ino = 0;
    ochre_inode inode{};
    std::vector<uint32_t> freed; // empty: the count goes down instead
};

Status plandrop(Volume &v, Map &m, Drop *d);
Status dodrop(Volume &v, const Drop &d);

// ---- directories (dirs.cpp)

struct Slot {
    uint32_t index = 0; // entry index in the directory
    uint32_t block = 0; // volume block holding it
};

struct Found {
    bool found = false;
    Slot slot;
    uint32_t ino = 0;
    bool havefree = false; // an empty slot below the directory's size
    Slot freeslot;
};

// Every entry in use of a directory, slots included.
struct Entry {
    Slot slot;
    uint32_t ino;
    std::string name;
};

// The first inode an entry of the directory names, "." and ".." left out, for which wanted
// holds; 0 when none does.
template <typename Pred>
Status namedin(Volume &v, Map &m, Pred wanted, uint32_t *found) {
    *found = 0;
    uint32_t n = m.inode.oi_size / OCHRE_DIRENTRY_SIZE;
    for (uint32_t k = 0; k * EPB < n; k++) {
        uint32_t b = 0;
        VOL_TRY(m.get(v, k, &b));
        if (b == 0) {
            continue;
        }
        uint8_t raw[BS];
        VOL_TRY(readmeta(v, b, m.ino, raw));
        for (uint32_t s = 0; s < std::min(EPB, n - k * EPB); s++) {
            uint32_t ino = direntryino(raw, s);
            if (ino == 0 || !wanted(ino)) {
                continue;
            }
            std::string_view name = direntryname(raw, s);
            if (name != "." && name != "..") {
                *found = ino;
                return ok();
            }
        }
    }
    return ok();
}

Status requiredir(Volume &v, uint32_t dir, Map *m);
// Looks for name among the directory's entries, noting the first empty slot on the way. A hole
// in the directory is damage: the checker warns about it on every run.
Status dirscan(Volume &v, Map &m, std::string_view name, Found *f);
// Writes entry slot of directory dir.
Status writeslot(Volume &v, uint32_t dir, Slot slot, uint32_t ino, std::string_view name);
// Blocks a new entry in the directory needs: 0 when a slot is free, 1 for a new directory
// block, 2 when that block also needs the indirect block. ENOSPC when the directory is full.
Status growneed(Volume &v, Map &m, const Found &f, uint32_t *need);
// Adds the entry using blocks (as many as growneed said, already claimed). The directory's inode
// is written last, with linkdelta added to its link count; it is written even when nothing
// else about it changed if linkdelta is not 0.
Status diradd(Volume &v, Map &m, const Found &f, std::string_view name, uint32_t ino,
              const std::vector<uint32_t> &blocks, int linkdelta);
Status dirlist(Volume &v, Map &m, std::vector<Entry> *out, bool stopathole);
// Looks up name in directory dir for a change: the name must be valid, the directory a
// directory.
Status prepare(Volume &v, uint32_t dir, std::string_view name, Map *m, Found *f);
// The entry named name in dir, for removal: it must exist and not be "." or "..".
Status findvictim(Volume &v, uint32_t dir, std::string_view name, Map *dm, Found *f);
Status direntries(Volume &v, uint32_t dir, uint32_t *count);
Status adjustlinks(Volume &v, uint32_t ino, int delta);
// A directory cm that leaves its entry name in directory parent, moved or removed, takes its
// ".." and one subdirectory of parent's link count with it: its ".." must name parent.
Status dotdotnames(Volume &v, Map &cm, std::string_view name, uint32_t parent, Found *dd);
// Whether the empty directory cm, named name at slot of dm, may be freed (see dirs.cpp).
Status soledir(Volume &v, Map &dm, std::string_view name, Slot slot, Map &cm);
// Whether directory inner is dir itself or lies below it, following ".." up to the root.
Status isbelow(Volume &v, uint32_t inner, uint32_t dir, bool *below);

// ---- file data (filedata.cpp)

// Writes len bytes of data as blocks[0..], zero-padding the last.
Status writedata(Volume &v, const uint8_t *data, size_t len, const uint32_t *blocks);

} // namespace impl

} // namespace ochre::vol
