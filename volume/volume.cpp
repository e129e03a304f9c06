// The volume library. See volume.h for the write order every changing call keeps.
//
// The bitmap lives in memory for the life of a Volume (one bit per block) and every change to
// it is written through at once, bitmap block by bitmap block. Metadata blocks (inodes,
// directory blocks, indirect blocks) go through a small write-through cache, so that a
// directory scanned for every name added to it is read from the device once; file data is
// never cached.
#include "volume.h"

#include "ochrecodec.h"
#include "ochreformat.h"
#include "ochrenames.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

// Returns the status of a step from the calling function when the step failed.
#define VOL_TRY(expr)                                                                              \
    do {                                                                                           \
        if (Status vol_try_st = (expr); !vol_try_st.ok()) {                                        \
            return vol_try_st;                                                                     \
        }                                                                                          \
    } while (0)

namespace ochre::vol {

namespace {

constexpr uint32_t BS = OCHRE_BLOCKSIZE;
constexpr uint32_t EPB = OCHRE_DIRENTRIES_PER_BLOCK;
constexpr uint32_t CACHE_SLOTS = 8192; // 4 MiB of metadata

struct CacheSlot {
    uint32_t block = 0; // 0: empty (block 0 is never cached)
    uint32_t owner = 0; // the inode whose inode, indirect or directory block it is
    std::array<uint8_t, BS> data;
};

} // namespace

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
    std::vector<CacheSlot> cache;
    std::function<bool(uint32_t)> held; // see vol_keepunlinked
};

void VolumeCloser::operator()(Volume *v) const {
    if (v != nullptr && v->dev) {
        v->dev->close();
    }
    delete v;
}

namespace {

Status fail(int error, std::string message) {
    return {error, std::move(message)};
}

Status ok() {
    return {};
}

Status devfail(Volume &v, const Status &st, bool writing) {
    if (writing) {
        v.failed = true;
    }
    return st;
}

Status damaged(uint32_t ino, const std::string &what) {
    return fail(EUCLEAN, "inode " + std::to_string(ino) + ": " + what + " (run fsck.ochre)");
}

// Damage found before a change that it would spread: the change is refused and the volume
// left for the checker.
Status unclean(const std::string &what) {
    return fail(EUCLEAN, what + " (run fsck.ochre)");
}

std::string quoted(std::string_view name) {
    return vol_escape(name);
}

Status named(int error, std::string_view name) {
    return fail(error, quoted(name) + ": " + strerror(error));
}

// ---- blocks and the cache

CacheSlot &slotof(Volume &v, uint32_t b) {
    return v.cache[b % CACHE_SLOTS];
}

// Reads a metadata block of inode owner through the cache; the pointer stays valid until the
// next transfer.
Status readmeta(Volume &v, uint32_t b, uint32_t owner, const uint8_t **out) {
    CacheSlot &s = slotof(v, b);
    if (s.block != b) {
        s.block = 0;
        Status st = v.dev->read(b, s.data.data());
        if (!st.ok()) {
            return devfail(v, st, false);
        }
        s.block = b;
        s.owner = owner;
    }
    *out = s.data.data();
    return ok();
}

// Writes block b; owner is the inode whose metadata it holds (it is then cached), 0 for the
// superblock, the bitmap and file data.
Status writeblock(Volume &v, uint32_t b, const void *buf, uint32_t owner) {
    if (v.failed) {
        return fail(EIO, v.dev->path() + ": an earlier write failed; no more changes are made");
    }
    CacheSlot &s = slotof(v, b);
    if (s.block == b) {
        s.block = 0;
    }
    Status st = v.dev->write(b, buf);
    if (!st.ok()) {
        return devfail(v, st, true);
    }
    if (owner != 0 && b != 0) {
        std::memcpy(s.data.data(), buf, BS);
        s.block = b;
        s.owner = owner;
    }
    return ok();
}

// A block of file data. A rehearsal does not keep it: nothing it checks reads file data back.
Status writedatablock(Volume &v, uint32_t b, const void *buf) {
    if (v.rehearsal) {
        if (slotof(v, b).block == b) {
            slotof(v, b).block = 0;
        }
        return ok();
    }
    return writeblock(v, b, buf, 0);
}

bool validptr(const Volume &v, uint32_t p) {
    return p >= v.firstdata && p < v.nblocks;
}

// An inode in host order, checked as far as every later use relies on: its type, the range of
// its pointers, and for a directory a size in whole entries within the format.
Status loadinode(Volume &v, uint32_t ino, ochre_inode *out) {
    if (ino == 0 || ino >= v.nblocks || (ino != OCHRE_ROOTDIR_INO && ino < v.firstdata)) {
        return fail(EUCLEAN, "inode " + std::to_string(ino) + ": not an inode of this volume");
    }
    const uint8_t *raw;
    VOL_TRY(readmeta(v, ino, ino, &raw));
    std::memcpy(out, raw, BS);
    convert(*out);
    if (out->oi_type != OCHRE_TYPE_FILE && out->oi_type != OCHRE_TYPE_DIR) {
        return damaged(ino, "not a file or directory (type " + std::to_string(out->oi_type) + ")");
    }
    for (uint32_t p : out->oi_direct) {
        if (p != 0 && !validptr(v, p)) {
            return damaged(ino, "block pointer " + std::to_string(p) + " outside the data area");
        }
    }
    if (out->oi_indirect != 0 && !validptr(v, out->oi_indirect)) {
        return damaged(ino, "indirect pointer " + std::to_string(out->oi_indirect) +
                                " outside the data area");
    }
    if (out->oi_type == OCHRE_TYPE_DIR && (out->oi_size % OCHRE_DIRENTRY_SIZE != 0 ||
                                           out->oi_size > VOL_MAXENTRIES * OCHRE_DIRENTRY_SIZE)) {
        return damaged(ino, "directory size " + std::to_string(out->oi_size));
    }
    return ok();
}

Status storeinode(Volume &v, uint32_t ino, const ochre_inode &in) {
    ochre_inode disk = in;
    convert(disk);
    return writeblock(v, ino, &disk, ino);
}

Status loadindirect(Volume &v, uint32_t ino, uint32_t b, ochre_indirect *out) {
    const uint8_t *raw;
    VOL_TRY(readmeta(v, b, ino, &raw));
    std::memcpy(out, raw, BS);
    convert(*out);
    for (uint32_t p : out->ptrs) {
        if (p != 0 && !validptr(v, p)) {
            return damaged(ino, "block pointer " + std::to_string(p) + " outside the data area");
        }
    }
    return ok();
}

Status storeindirect(Volume &v, uint32_t ino, uint32_t b, const ochre_indirect &in) {
    ochre_indirect disk = in;
    convert(disk);
    return writeblock(v, b, &disk, ino);
}

uint32_t blocksfor(uint64_t bytes) {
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

Status loadmap(Volume &v, uint32_t ino, Map *m) {
    m->ino = ino;
    m->indloaded = false;
    return loadinode(v, ino, &m->inode);
}

// ---- the bitmap

bool bitset(const Volume &v, uint32_t b) {
    return testbit(v.bitmap.data(), b);
}

uint32_t freeblocks(const Volume &v) {
    return v.nblocks - v.used;
}

// Picks n free blocks without claiming them; the caller has checked that n are free.
std::vector<uint32_t> pickfree(Volume &v, uint32_t n) {
    std::vector<uint32_t> out;
    out.reserve(n);
    uint32_t span = v.nblocks - v.firstdata;
    uint32_t b = v.rotor >= v.firstdata && v.rotor < v.nblocks ? v.rotor : v.firstdata;
    for (uint32_t seen = 0; out.size() < n && seen < span; seen++) {
        if (b % 8 == 0 && v.bitmap[bitbyte(b)] == 0xFF && b + 8 <= v.nblocks && seen + 8 <= span) {
            b += 8;
            seen += 7;
        } else {
            if (!bitset(v, b)) {
                out.push_back(b);
            }
            b++;
        }
        if (b >= v.nblocks) {
            b = v.firstdata;
        }
    }
    return out;
}

// Sets or clears the bits of blocks, then writes each bitmap block that changed once.
Status markblocks(Volume &v, const std::vector<uint32_t> &blocks, bool inuse) {
    std::vector<uint32_t> touched;
    for (uint32_t b : blocks) {
        if (bitset(v, b) == inuse) {
            continue;
        }
        if (inuse) {
            setbit(v.bitmap.data(), b);
            v.used++;
        } else {
            clearbit(v.bitmap.data(), b);
            v.used--;
            // A cached block stands for metadata in use (see claim): a freed one no longer is.
            if (slotof(v, b).block == b) {
                slotof(v, b).block = 0;
            }
        }
        touched.push_back(b / OCHRE_FREEMAPBITS);
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (uint32_t i : touched) {
        VOL_TRY(writeblock(v, OCHRE_FREEMAP_START + i, &v.bitmap[size_t{i} * BS], 0));
    }
    if (inuse && !blocks.empty()) {
        v.rotor = blocks.back() + 1;
    }
    return ok();
}

// Every block an inode holds: its own, its indirect block and its data blocks.
Status heldblocks(Volume &v, Map &m, std::vector<uint32_t> *out) {
    out->push_back(m.ino);
    for (uint32_t p : m.inode.oi_direct) {
        if (p != 0) {
            out->push_back(p);
        }
    }
    if (m.inode.oi_indirect != 0) {
        VOL_TRY(m.load(v));
        out->push_back(m.inode.oi_indirect);
        for (uint32_t p : m.ind.ptrs) {
            if (p != 0) {
                out->push_back(p);
            }
        }
    }
    return ok();
}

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
        const uint8_t *raw;
        VOL_TRY(readmeta(v, b, m.ino, &raw));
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

Status shownfree(uint32_t holder, uint32_t b) {
    return unclean("inode " + std::to_string(holder) + ": block " + std::to_string(b) +
                   " is in use but the bitmap shows it free");
}

// Picked blocks that the call can see in use. Blocks below firstdata (superblock, root inode,
// bitmap) are never picked; beyond them it sees the root directory's blocks, those of the
// inodes the call has loaded, the inodes named by the entries of a directory among them, and
// every block cached as metadata (freeing one drops it from the cache). What it cannot see
// is the blocks of inodes it has not read: only a walk of the whole tree finds those.
Status pickedinuse(Volume &v, std::vector<uint32_t> picked, std::initializer_list<Map *> loaded) {
    for (uint32_t b : picked) {
        const CacheSlot &s = slotof(v, b);
        if (s.block == b) {
            return shownfree(s.owner, b);
        }
    }
    std::sort(picked.begin(), picked.end());
    auto ispicked = [&](uint32_t b) { return std::binary_search(picked.begin(), picked.end(), b); };
    Map root;
    std::vector<Map *> maps(loaded);
    if (std::none_of(maps.begin(), maps.end(),
                     [](const Map *m) { return m->ino == OCHRE_ROOTDIR_INO; })) {
        VOL_TRY(loadmap(v, OCHRE_ROOTDIR_INO, &root));
        maps.push_back(&root);
    }
    std::vector<uint32_t> known;
    for (Map *m : maps) {
        known.clear();
        VOL_TRY(heldblocks(v, *m, &known));
        for (uint32_t b : known) {
            if (ispicked(b)) {
                return shownfree(m->ino, b);
            }
        }
        if (m->inode.oi_type != OCHRE_TYPE_DIR || m == &root) {
            continue;
        }
        uint32_t ino;
        VOL_TRY(namedin(v, *m, ispicked, &ino));
        if (ino != 0) {
            return unclean("inode " + std::to_string(ino) + ", named in directory inode " +
                           std::to_string(m->ino) + ", is in use but the bitmap shows it free");
        }
    }
    return ok();
}

// Claims n free blocks for a call that has loaded the inodes in loaded. A block the bitmap
// shows free that the call can see in use refuses the call before anything is written.
Status claim(Volume &v, uint32_t n, std::vector<uint32_t> *out,
             std::initializer_list<Map *> loaded) {
    if (n > freeblocks(v)) {
        return fail(ENOSPC, v.dev->path() + ": no space left on the volume (" + std::to_string(n) +
                                " blocks needed, " + std::to_string(freeblocks(v)) + " free)");
    }
    *out = pickfree(v, n);
    if (out->size() != n) {
        return fail(EUCLEAN, v.dev->path() + ": the bitmap's count of free blocks is wrong");
    }
    if (n != 0) {
        VOL_TRY(pickedinuse(v, *out, loaded));
    }
    return markblocks(v, *out, true);
}

// ---- directories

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

Status requiredir(Volume &v, uint32_t dir, Map *m) {
    VOL_TRY(loadmap(v, dir, m));
    if (m->inode.oi_type != OCHRE_TYPE_DIR) {
        return fail(ENOTDIR, "inode " + std::to_string(dir) + ": " + strerror(ENOTDIR));
    }
    return ok();
}

// Looks for name among the directory's entries, noting the first empty slot on the way. A hole
// in the directory is damage: the checker warns about it on every run.
Status dirscan(Volume &v, Map &m, std::string_view name, Found *f) {
    *f = {};
    uint32_t n = m.inode.oi_size / OCHRE_DIRENTRY_SIZE;
    for (uint32_t k = 0; k * EPB < n; k++) {
        uint32_t b = 0;
        VOL_TRY(m.get(v, k, &b));
        if (b == 0) {
            return damaged(m.ino, "hole in the directory at block " + std::to_string(k));
        }
        const uint8_t *raw;
        VOL_TRY(readmeta(v, b, m.ino, &raw));
        uint32_t lim = std::min(EPB, n - k * EPB);
        for (uint32_t s = 0; s < lim; s++) {
            uint32_t ino = direntryino(raw, s);
            if (ino == 0) {
                if (!f->havefree) {
                    f->havefree = true;
                    f->freeslot = {k * EPB + s, b};
                }
                continue;
            }
            if (direntryname(raw, s) == name) {
                f->found = true;
                f->slot = {k * EPB + s, b};
                f->ino = ino;
                return ok();
            }
        }
    }
    return ok();
}

// Writes entry slot of directory dir.
Status writeslot(Volume &v, uint32_t dir, Slot slot, uint32_t ino, std::string_view name) {
    const uint8_t *raw;
    VOL_TRY(readmeta(v, slot.block, dir, &raw));
    uint8_t buf[BS];
    std::memcpy(buf, raw, BS);
    putdirentry(buf, slot.index % EPB, ino, ino != 0 ? name : std::string_view());
    return writeblock(v, slot.block, buf, dir);
}

// Blocks a new entry in the directory needs: 0 when a slot is free, 1 for a new directory
// block, 2 when that block also needs the indirect block. ENOSPC when the directory is full.
Status growneed(Volume &v, Map &m, const Found &f, uint32_t *need) {
    uint32_t n = m.inode.oi_size / OCHRE_DIRENTRY_SIZE;
    *need = 0;
    if (f.havefree || n % EPB != 0) {
        return ok();
    }
    if (n >= VOL_MAXENTRIES) {
        return fail(ENOSPC, "directory inode " + std::to_string(m.ino) + " is full (" +
                                std::to_string(VOL_MAXENTRIES) + " entries)");
    }
    bool inindirect = ptrslot(n / EPB).indirect;
    if (inindirect) {
        VOL_TRY(m.load(v)); // diradd needs it: a damaged one is found before anything is claimed
    }
    *need = (inindirect && m.inode.oi_indirect == 0) ? 2 : 1;
    return ok();
}

// Adds the entry using blocks (as many as growneed said, already claimed). The directory's inode
// is written last, with linkdelta added to its link count; it is written even when nothing
// else about it changed if linkdelta is not 0.
Status diradd(Volume &v, Map &m, const Found &f, std::string_view name, uint32_t ino,
              const std::vector<uint32_t> &blocks, int linkdelta) {
    uint32_t n = m.inode.oi_size / OCHRE_DIRENTRY_SIZE;
    bool inodechanged = linkdelta != 0;
    if (f.havefree) {
        VOL_TRY(writeslot(v, m.ino, f.freeslot, ino, name));
    } else if (n % EPB != 0) {
        uint32_t b = 0;
        VOL_TRY(m.get(v, n / EPB, &b));
        if (b == 0) {
            return damaged(m.ino, "hole in the directory");
        }
        // The size grows to the block's end: the slots past the old size become empty ones,
        // whatever another program left in them.
        const uint8_t *raw;
        VOL_TRY(readmeta(v, b, m.ino, &raw));
        uint8_t buf[BS];
        std::memcpy(buf, raw, BS);
        uint32_t first = n % EPB;
        std::memset(buf + first * OCHRE_DIRENTRY_SIZE, 0, (EPB - first) * OCHRE_DIRENTRY_SIZE);
        putdirentry(buf, first, ino, name);
        VOL_TRY(writeblock(v, b, buf, m.ino));
        m.inode.oi_size = (n / EPB + 1) * BS;
        inodechanged = true;
    } else {
        uint32_t k = n / EPB;
        uint8_t buf[BS] = {};
        putdirentry(buf, 0, ino, name);
        VOL_TRY(writeblock(v, blocks.at(0), buf, m.ino));
        if (ptrslot(k).indirect) {
            VOL_TRY(m.load(v));
            uint32_t iblock = m.inode.oi_indirect;
            if (iblock == 0) {
                iblock = blocks.at(1);
                m.ind = {};
            }
            m.set(k, blocks.at(0));
            VOL_TRY(storeindirect(v, m.ino, iblock, m.ind));
            m.inode.oi_indirect = iblock;
        } else {
            m.set(k, blocks.at(0));
        }
        m.inode.oi_size = (k + 1) * BS;
        inodechanged = true;
    }
    if (inodechanged) {
        m.inode.oi_linkcount = static_cast<uint16_t>(m.inode.oi_linkcount + linkdelta);
        return storeinode(v, m.ino, m.inode);
    }
    return ok();
}

// Every entry in use of a directory, slots included.
struct Entry {
    Slot slot;
    uint32_t ino;
    std::string name;
};

Status dirlist(Volume &v, Map &m, std::vector<Entry> *out, bool stopathole) {
    uint32_t n = m.inode.oi_size / OCHRE_DIRENTRY_SIZE;
    for (uint32_t k = 0; k * EPB < n; k++) {
        uint32_t b = 0;
        VOL_TRY(m.get(v, k, &b));
        if (b == 0) {
            if (stopathole) {
                return damaged(m.ino, "hole in the directory at block " + std::to_string(k));
            }
            continue;
        }
        const uint8_t *raw;
        VOL_TRY(readmeta(v, b, m.ino, &raw));
        uint32_t lim = std::min(EPB, n - k * EPB);
        for (uint32_t s = 0; s < lim; s++) {
            uint32_t ino = direntryino(raw, s);
            if (ino == 0) {
                continue;
            }
            out->push_back({{k * EPB + s, b}, ino, std::string(direntryname(raw, s))});
        }
    }
    return ok();
}

Status requirewritable(Volume &v) {
    if (!v.writable) {
        return fail(EROFS, v.dev->path() + ": the volume is open read-only");
    }
    if (v.failed) {
        return fail(EIO, v.dev->path() + ": an earlier write failed; no more changes are made");
    }
    return ok();
}

// Looks up name in directory dir for a change: the name must be valid, the directory a
// directory.
Status prepare(Volume &v, uint32_t dir, std::string_view name, Map *m, Found *f) {
    VOL_TRY(requirewritable(v));
    VOL_TRY(vol_checkname(name));
    VOL_TRY(requiredir(v, dir, m));
    return dirscan(v, *m, name, f);
}

// Writes len bytes of data as blocks[0..], zero-padding the last; returns the block map.
Status writedata(Volume &v, const uint8_t *data, size_t len, const uint32_t *blocks) {
    uint32_t nb = blocksfor(len);
    for (uint32_t j = 0; j < nb; j++) {
        uint8_t buf[BS];
        size_t off = size_t{j} * BS;
        size_t chunk = std::min<size_t>(BS, len - off);
        std::memcpy(buf, data + off, chunk);
        std::memset(buf + chunk, 0, BS - chunk);
        VOL_TRY(writedatablock(v, blocks[j], buf));
    }
    return ok();
}

// The entry named name in dir, for removal: it must exist and not be "." or "..".
Status findvictim(Volume &v, uint32_t dir, std::string_view name, Map *dm, Found *f) {
    if (name == "." || name == "..") {
        return fail(EINVAL, quoted(name) + ": cannot remove or move \".\" or \"..\"");
    }
    VOL_TRY(prepare(v, dir, name, dm, f));
    if (!f->found) {
        return named(ENOENT, name);
    }
    return ok();
}

Status direntries(Volume &v, uint32_t dir, uint32_t *count) {
    Map m;
    VOL_TRY(requiredir(v, dir, &m));
    std::vector<Entry> es;
    Status st = dirlist(v, m, &es, true);
    *count = 0;
    for (const Entry &e : es) {
        if (e.name != "." && e.name != "..") {
            (*count)++;
        }
    }
    return st;
}

Status adjustlinks(Volume &v, uint32_t ino, int delta) {
    ochre_inode in;
    VOL_TRY(loadinode(v, ino, &in));
    in.oi_linkcount = static_cast<uint16_t>(in.oi_linkcount + delta);
    return storeinode(v, ino, in);
}

// What goes with one entry of an inode once the entry is gone, found before anything is
// written: for a file with other links a lower count, else every block it holds.
struct Drop {
    uint32_t ino = 0;
    ochre_inode inode{};
    std::vector<uint32_t> freed; // empty: the count goes down instead
};

Status plandrop(Volume &v, Map &m, Drop *d) {
    d->ino = m.ino;
    d->inode = m.inode;
    d->freed.clear();
    if (m.inode.oi_type == OCHRE_TYPE_FILE && m.inode.oi_linkcount > 1) {
        d->inode.oi_linkcount--;
        return ok();
    }
    return heldblocks(v, m, &d->freed);
}

Status dodrop(Volume &v, const Drop &d) {
    if (!d.freed.empty() && d.inode.oi_type == OCHRE_TYPE_FILE && v.held && v.held(d.ino)) {
        ochre_inode kept = d.inode;
        kept.oi_linkcount = 0;
        return storeinode(v, d.ino, kept);
    }
    return d.freed.empty() ? storeinode(v, d.ino, d.inode) : markblocks(v, d.freed, false);
}

std::string dirnamed(std::string_view name, uint32_t ino) {
    return quoted(name) + ": directory inode " + std::to_string(ino);
}

// A directory cm that leaves its entry name in directory parent, moved or removed, takes its
// ".." and one subdirectory of parent's link count with it: its ".." must name parent.
Status dotdotnames(Volume &v, Map &cm, std::string_view name, uint32_t parent, Found *dd) {
    VOL_TRY(dirscan(v, cm, "..", dd));
    if (!dd->found) {
        return unclean(dirnamed(name, cm.ino) + " has no \"..\" entry");
    }
    if (dd->ino != parent) {
        return unclean(dirnamed(name, cm.ino) + ": its \"..\" names inode " +
                       std::to_string(dd->ino) + ", not inode " + std::to_string(parent) +
                       " that holds this entry");
    }
    return ok();
}

// Whether the empty directory cm, named name at slot of dm, may be freed: nothing else that
// can be seen cheaply still names it. Its ".." names dm, no other entry of dm names it, and
// its link count counts no name beyond that entry and its ".". A second name in another
// directory, with a right link count, is seen only when it is that name that goes.
Status soledir(Volume &v, Map &dm, std::string_view name, Slot slot, Map &cm) {
    Found dd;
    VOL_TRY(dotdotnames(v, cm, name, dm.ino, &dd));
    std::vector<Entry> es;
    VOL_TRY(dirlist(v, dm, &es, true));
    for (const Entry &e : es) {
        if (e.ino == cm.ino && e.slot.index != slot.index && e.name != ".") {
            return unclean(dirnamed(name, cm.ino) + " is also named \"" + quoted(e.name) + "\"" +
                           " in inode " + std::to_string(dm.ino));
        }
    }
    if (cm.inode.oi_linkcount > 2) {
        return unclean(dirnamed(name, cm.ino) + " has link count " +
                       std::to_string(cm.inode.oi_linkcount) + ", more names than its entry");
    }
    return ok();
}

// Whether directory inner is dir itself or lies below it, following ".." up to the root. Each
// step must agree with the entries, the directory a ".." names holding an entry for the one
// below: else the answer is a guess, and a move on a wrong guess makes a cycle.
Status isbelow(Volume &v, uint32_t inner, uint32_t dir, bool *below) {
    *below = false;
    std::unordered_set<uint32_t> seen;
    for (uint32_t cur = inner; cur != OCHRE_ROOTDIR_INO;) {
        if (cur == dir) {
            *below = true;
            return ok();
        }
        if (!seen.insert(cur).second) {
            return unclean("directory inode " + std::to_string(inner) +
                           ": its \"..\" entries form a loop");
        }
        Map m;
        VOL_TRY(requiredir(v, cur, &m));
        Found f;
        VOL_TRY(dirscan(v, m, "..", &f));
        if (!f.found) {
            return unclean("directory inode " + std::to_string(cur) + " has no \"..\" entry");
        }
        Map pm;
        VOL_TRY(loadmap(v, f.ino, &pm));
        uint32_t named = 0;
        if (pm.inode.oi_type == OCHRE_TYPE_DIR) {
            VOL_TRY(namedin(
                v, pm, [&](uint32_t ino) { return ino == cur; }, &named));
        }
        if (named == 0) {
            return unclean("directory inode " + std::to_string(cur) + ": its \"..\" names inode " +
                           std::to_string(f.ino) + ", which holds no entry for it");
        }
        cur = f.ino;
    }
    *below = dir == OCHRE_ROOTDIR_INO;
    return ok();
}

} // namespace

// ---- names

Status vol_checkname(std::string_view name) {
    switch (nameverdict(name)) {
    case NameVerdict::EMPTY:
        return fail(EINVAL, "empty name");
    case NameVerdict::TOO_LONG:
        return fail(ENAMETOOLONG,
                    quoted(name) + ": name longer than " + std::to_string(VOL_MAXNAME) + " bytes");
    case NameVerdict::RESERVED:
        return fail(EINVAL, quoted(name) + ": reserved name");
    case NameVerdict::BAD_BYTE:
        return fail(EINVAL, quoted(name) + ": a name cannot hold ':', '/' or a NUL byte");
    case NameVerdict::OK:
        break;
    }
    return ok();
}

Status vol_checklabel(std::string_view label) {
    switch (labelverdict(label)) {
    case LabelVerdict::TOO_LONG:
        return fail(ENAMETOOLONG, quoted(label) + ": volume name longer than " +
                                      std::to_string(VOL_MAXLABEL) + " bytes");
    case LabelVerdict::BAD_BYTE:
        return fail(EINVAL, quoted(label) + ": a volume name cannot hold ':', '/' or a NUL byte");
    case LabelVerdict::OK:
        break;
    }
    return ok();
}

std::string vol_escape(std::string_view name) {
    return escapename(name);
}

// ---- opening and formatting

Status vol_opendev(std::unique_ptr<BlockDev> dev, VolumeHandle *out) {
    VolumeHandle v(new Volume);
    v->dev = std::move(dev);
    v->writable = v->dev->writable();
    v->cache.resize(CACHE_SLOTS);
    const std::string &path = v->dev->path();
    if (v->dev->blocks() == 0) {
        return fail(EINVAL, path + ": not an ochre volume (the image is empty)");
    }
    Status ds = v->dev->read(0, &v->sb);
    if (!ds.ok()) {
        return ds;
    }
    convert(v->sb);
    uint32_t n = v->sb.sb_nblocks;
    switch (sbverdict(v->sb, v->dev->blocks())) {
    case SbVerdict::NOT_OCHRE:
        return fail(EINVAL, path + ": not an ochre volume (no magic number)");
    case SbVerdict::BAD_COUNT:
        return fail(EUCLEAN, path + ": invalid block count " + std::to_string(n) +
                                 " in the superblock (run fsck.ochre)");
    case SbVerdict::PAST_IMAGE:
        return fail(EUCLEAN, path + ": block count " + std::to_string(n) +
                                 " in the superblock is larger than the image (" +
                                 std::to_string(v->dev->blocks()) + " blocks)");
    case SbVerdict::OK:
        break;
    }
    if (strnlen(v->sb.sb_volname, OCHRE_VOLNAME_SIZE) == OCHRE_VOLNAME_SIZE) {
        return fail(EUCLEAN, path + ": the volume name is not terminated (run fsck.ochre)");
    }
    v->nblocks = n;
    v->mapblocks = OCHRE_FREEMAPBLOCKS(n);
    if (firstdata(n) >= n) {
        return fail(EUCLEAN, path + ": block count " + std::to_string(n) +
                                 " leaves no room for data (run fsck.ochre)");
    }
    v->firstdata = firstdata(n);
    v->bitmap.resize(size_t{v->mapblocks} * BS);
    for (uint32_t i = 0; i < v->mapblocks; i++) {
        ds = v->dev->read(OCHRE_FREEMAP_START + i, &v->bitmap[size_t{i} * BS]);
        if (!ds.ok()) {
            return ds;
        }
    }
    v->used = static_cast<uint32_t>(usedbelow(v->bitmap.data(), n));
    v->rotor = v->firstdata;
    *out = std::move(v);
    return ok();
}

Status vol_rehearse(Volume &vol, VolumeHandle *out) {
    VolumeHandle r(new Volume);
    // Its writes stay in memory; the volume's own device is never written or closed.
    r->dev = blockdev_overlay(blockdev_borrow(*vol.dev));
    r->writable = vol.writable;
    r->failed = vol.failed;
    r->rehearsal = true;
    r->nblocks = vol.nblocks;
    r->mapblocks = vol.mapblocks;
    r->firstdata = vol.firstdata;
    r->sb = vol.sb;
    r->bitmap = vol.bitmap;
    r->used = vol.used;
    r->rotor = vol.rotor;
    r->cache = vol.cache; // what the allocator sees in use (see claim)
    *out = std::move(r);
    return ok();
}

Status vol_flush(Volume &vol) {
    Status ds = vol.dev->flush();
    return ds;
}

Status vol_close(VolumeHandle vol) {
    Status ds = vol->dev->close();
    vol->dev.reset();
    return ds;
}

bool vol_writable(const Volume &vol) {
    return vol.writable;
}

const std::string &vol_path(const Volume &vol) {
    return vol.dev->path();
}

BlockDev &vol_device(Volume &vol) {
    return *vol.dev;
}

Status vol_probe(BlockDev &dev, bool *isvolume) {
    *isvolume = false;
    if (dev.blocks() == 0) {
        return ok();
    }
    ochre_superblock sb;
    Status ds = dev.read(0, &sb);
    if (!ds.ok()) {
        return ds;
    }
    convert(sb);
    *isvolume = sbverdict(sb, dev.blocks()) != SbVerdict::NOT_OCHRE;
    return ok();
}

Status vol_format(std::unique_ptr<BlockDev> dev, const FormatOptions &opt, VolumeHandle *out) {
    const std::string path = dev->path();
    VOL_TRY(vol_checklabel(opt.label));
    if (!dev->writable()) {
        return fail(EROFS, path + ": open read-only");
    }
    uint32_t n = opt.nblocks != 0 ? opt.nblocks : std::min(dev->blocks(), OCHRE_MAXBLOCKS);
    if (n > dev->blocks()) {
        return fail(ENOSPC, path + ": " + std::to_string(n) + " blocks asked for, the image has " +
                                std::to_string(dev->blocks()));
    }
    if (n > OCHRE_MAXBLOCKS) {
        return fail(EINVAL, path + ": " + std::to_string(n) +
                                " blocks is more than the format holds (" +
                                std::to_string(OCHRE_MAXBLOCKS) + ")");
    }
    uint32_t m = OCHRE_FREEMAPBLOCKS(n);
    uint32_t rootdata = firstdata(n);
    if (n < VOL_MINBLOCKS || rootdata >= n) {
        return fail(EINVAL, path + ": " + std::to_string(n) + " blocks is too small for a volume");
    }

    // The root's block of entries, then the bitmap, the root inode, and the superblock last.
    uint8_t buf[BS];
    newdirblock(buf, OCHRE_ROOTDIR_INO, OCHRE_ROOTDIR_INO);
    auto put = [&](uint32_t b, const void *data) -> Status {
        Status ds = dev->write(b, data);
        return ds;
    };
    VOL_TRY(put(rootdata, buf));
    for (uint32_t i = 0; i < m; i++) {
        uint8_t map[BS] = {};
        uint64_t lo = uint64_t{i} * OCHRE_FREEMAPBITS;
        bool allfree = lo > rootdata && lo + OCHRE_FREEMAPBITS <= n;
        for (uint32_t bit = 0; !allfree && bit < OCHRE_FREEMAPBITS; bit++) {
            uint64_t b = lo + bit;
            if (b <= rootdata || b >= n) {
                setbit(map, bit);
            }
        }
        VOL_TRY(put(OCHRE_FREEMAP_START + i, map));
    }
    ochre_inode root{};
    root.oi_size = BS;
    root.oi_type = OCHRE_TYPE_DIR;
    root.oi_linkcount = 2;
    root.oi_direct[0] = rootdata;
    convert(root);
    VOL_TRY(put(OCHRE_ROOTDIR_INO, &root));
    ochre_superblock sb{};
    sb.sb_magic = OCHRE_MAGIC;
    sb.sb_nblocks = n;
    std::memcpy(sb.sb_volname, opt.label.data(), opt.label.size());
    convert(sb);
    VOL_TRY(put(0, &sb));
    return vol_opendev(std::move(dev), out);
}

// ---- reading

Status vol_lookupat(Volume &vol, uint32_t dir, std::string_view name, uint32_t *ino) {
    Map m;
    VOL_TRY(requiredir(vol, dir, &m));
    if (name.empty() || name.size() > VOL_MAXNAME) {
        return named(name.empty() ? ENOENT : ENAMETOOLONG, name);
    }
    Found f;
    VOL_TRY(dirscan(vol, m, name, &f));
    if (!f.found) {
        return named(ENOENT, name);
    }
    *ino = f.ino;
    return ok();
}

Status vol_lookup(Volume &vol, std::string_view path, uint32_t *ino) {
    uint32_t cur = OCHRE_ROOTDIR_INO;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view comp = path.substr(pos, end - pos);
        pos = end + 1;
        if (comp.empty()) {
            continue;
        }
        Status st = vol_lookupat(vol, cur, comp, &cur);
        if (!st.ok()) {
            if (st.error == ENOENT || st.error == ENOTDIR || st.error == ENAMETOOLONG) {
                st.message = quoted(path) + ": " + strerror(st.error);
            }
            return st;
        }
    }
    *ino = cur;
    return ok();
}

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

Status vol_readdir(Volume &vol, uint32_t dir, std::vector<DirEntry> *entries) {
    Map m;
    VOL_TRY(requiredir(vol, dir, &m));
    std::vector<Entry> es;
    VOL_TRY(dirlist(vol, m, &es, false));
    entries->clear();
    entries->reserve(es.size());
    for (Entry &e : es) {
        entries->push_back({e.ino, std::move(e.name)});
    }
    return ok();
}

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
    uint64_t end = std::min<uint64_t>(size, offset + len);
    auto *out = static_cast<uint8_t *>(buf);
    for (uint64_t p = offset; p < end;) {
        auto j = static_cast<uint32_t>(p / BS);
        auto within = static_cast<uint32_t>(p % BS);
        auto chunk = static_cast<uint32_t>(std::min<uint64_t>(BS - within, end - p));
        uint32_t b = 0;
        VOL_TRY(m.get(vol, j, &b));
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

// ---- changing files

Status vol_create(Volume &vol, uint32_t dir, std::string_view name, const void *data, size_t len,
                  uint32_t *ino) {
    Map dm;
    Found f;
    VOL_TRY(prepare(vol, dir, name, &dm, &f));
    if (f.found) {
        return named(EEXIST, name);
    }
    if (len > VOL_MAXFILE) {
        return fail(EFBIG, quoted(name) + ": " + std::to_string(len) +
                               " bytes is more than a file holds (" + std::to_string(VOL_MAXFILE) +
                               ")");
    }
    uint32_t grow;
    VOL_TRY(growneed(vol, dm, f, &grow));
    uint32_t nb = blocksfor(len);
    auto need = static_cast<uint32_t>(1 + withindirect(nb));
    std::vector<uint32_t> blocks;
    VOL_TRY(claim(vol, need + grow, &blocks, {&dm}));
    // blocks: inode, data..., [indirect], then the directory's.
    Map fm;
    fm.ino = blocks[0];
    fm.inode = {};
    fm.inode.oi_size = static_cast<uint32_t>(len);
    fm.inode.oi_type = OCHRE_TYPE_FILE;
    fm.inode.oi_linkcount = 1;
    VOL_TRY(writedata(vol, static_cast<const uint8_t *>(data), len, &blocks[1]));
    for (uint32_t j = 0; j < nb; j++) {
        fm.set(j, blocks[1 + j]);
    }
    if (needsindirect(nb)) {
        fm.inode.oi_indirect = blocks[1 + nb];
        VOL_TRY(storeindirect(vol, fm.ino, fm.inode.oi_indirect, fm.ind));
    }
    VOL_TRY(storeinode(vol, fm.ino, fm.inode));
    std::vector<uint32_t> dirblocks(blocks.begin() + need, blocks.end());
    VOL_TRY(diradd(vol, dm, f, name, fm.ino, dirblocks, 0));
    if (ino != nullptr) {
        *ino = fm.ino;
    }
    return ok();
}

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
    if (offset > VOL_MAXFILE || len > VOL_MAXFILE - offset) {
        return fail(EFBIG, "inode " + std::to_string(ino) + ": a file holds at most " +
                               std::to_string(VOL_MAXFILE) + " bytes");
    }
    VOL_TRY(m.load(vol));
    uint64_t oldsize = m.inode.oi_size;
    uint64_t end = offset + len;
    auto first = static_cast<uint32_t>(offset / BS);
    auto last = static_cast<uint32_t>((end - 1) / BS);
    // Bytes past the old end of the file in its last block are zero on a volume this library
    // wrote; one written by anything else may hold other bytes there, so the block holding
    // the old end is rewritten when the file grows past it.
    uint32_t tailblock = oldsize % BS != 0 && end > oldsize ? static_cast<uint32_t>(oldsize / BS)
                                                            : OCHRE_MAXFILEBLOCKS;
    uint32_t need = 0;
    for (uint32_t j = first; j <= last; j++) {
        uint32_t b = 0;
        VOL_TRY(m.get(vol, j, &b));
        need += b == 0;
    }
    bool newind = ptrslot(last).indirect && m.inode.oi_indirect == 0;
    std::vector<uint32_t> blocks;
    VOL_TRY(claim(vol, need + (newind ? 1 : 0), &blocks, {&m}));
    size_t next = 0;
    auto rewrite = [&](uint32_t j) -> Status {
        uint32_t b = 0;
        Status s = m.get(vol, j, &b);
        if (!s.ok()) {
            return s;
        }
        uint8_t block[BS] = {};
        uint64_t lo = uint64_t{j} * BS;
        bool whole = offset <= lo && end >= lo + BS;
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
        if (from < to) {
            std::memcpy(block + (from - lo), static_cast<const uint8_t *>(buf) + (from - offset),
                        to - from);
        }
        return writedatablock(vol, b, block);
    };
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
    if (newind) {
        m.inode.oi_indirect = blocks.at(next++);
    }
    if (ptrslot(last).indirect) {
        VOL_TRY(storeindirect(vol, ino, m.inode.oi_indirect, m.ind));
    }
    m.inode.oi_size = static_cast<uint32_t>(std::max(oldsize, end));
    return storeinode(vol, ino, m.inode);
}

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
    uint32_t oldnb = std::min(blocksfor(oldsize), OCHRE_MAXFILEBLOCKS);
    for (uint32_t j = nb; j < oldnb; j++) {
        uint32_t b = 0;
        VOL_TRY(m.get(vol, j, &b));
        if (b != 0) {
            freed.push_back(b);
            m.set(j, 0);
        }
    }
    if (m.inode.oi_indirect != 0) {
        if (m.indirectempty()) {
            freed.push_back(m.inode.oi_indirect);
            m.inode.oi_indirect = 0;
        } else if (needsindirect(oldnb) && !freed.empty()) {
            VOL_TRY(storeindirect(vol, ino, m.inode.oi_indirect, m.ind));
        }
    }
    m.inode.oi_size = static_cast<uint32_t>(size);
    VOL_TRY(storeinode(vol, ino, m.inode));
    return markblocks(vol, freed, false);
}

// ---- changing directories

Status vol_mkdir(Volume &vol, uint32_t dir, std::string_view name, uint32_t *ino) {
    Map dm;
    Found f;
    VOL_TRY(prepare(vol, dir, name, &dm, &f));
    if (f.found) {
        return named(EEXIST, name);
    }
    if (dm.inode.oi_linkcount >= VOL_MAXLINKS) {
        return named(EMLINK, name);
    }
    uint32_t grow;
    VOL_TRY(growneed(vol, dm, f, &grow));
    std::vector<uint32_t> blocks;
    VOL_TRY(claim(vol, 2 + grow, &blocks, {&dm}));
    uint8_t buf[BS];
    newdirblock(buf, blocks[0], dir);
    VOL_TRY(writeblock(vol, blocks[1], buf, blocks[0]));
    ochre_inode in{};
    in.oi_size = BS;
    in.oi_type = OCHRE_TYPE_DIR;
    in.oi_linkcount = 2;
    in.oi_direct[0] = blocks[1];
    VOL_TRY(storeinode(vol, blocks[0], in));
    std::vector<uint32_t> dirblocks(blocks.begin() + 2, blocks.end());
    VOL_TRY(diradd(vol, dm, f, name, blocks[0], dirblocks, 1));
    if (ino != nullptr) {
        *ino = blocks[0];
    }
    return ok();
}

Status vol_rmdir(Volume &vol, uint32_t dir, std::string_view name) {
    Map dm;
    Found f;
    VOL_TRY(findvictim(vol, dir, name, &dm, &f));
    if (f.ino == OCHRE_ROOTDIR_INO) {
        return named(EBUSY, name);
    }
    Map cm;
    VOL_TRY(loadmap(vol, f.ino, &cm));
    if (cm.inode.oi_type != OCHRE_TYPE_DIR) {
        return named(ENOTDIR, name);
    }
    uint32_t count;
    VOL_TRY(direntries(vol, f.ino, &count));
    if (count != 0) {
        return named(ENOTEMPTY, name);
    }
    VOL_TRY(soledir(vol, dm, name, f.slot, cm));
    Drop drop;
    VOL_TRY(plandrop(vol, cm, &drop));
    VOL_TRY(writeslot(vol, dir, f.slot, 0, {}));
    if (dm.inode.oi_linkcount > 2) {
        dm.inode.oi_linkcount--;
        VOL_TRY(storeinode(vol, dir, dm.inode));
    }
    return dodrop(vol, drop);
}

Status vol_unlink(Volume &vol, uint32_t dir, std::string_view name) {
    Map dm;
    Found f;
    VOL_TRY(findvictim(vol, dir, name, &dm, &f));
    Map fm;
    VOL_TRY(loadmap(vol, f.ino, &fm));
    if (fm.inode.oi_type != OCHRE_TYPE_FILE) {
        return named(EISDIR, name);
    }
    Drop drop;
    VOL_TRY(plandrop(vol, fm, &drop));
    VOL_TRY(writeslot(vol, dir, f.slot, 0, {}));
    return dodrop(vol, drop);
}

Status vol_link(Volume &vol, uint32_t ino, uint32_t dir, std::string_view name) {
    Map dm;
    Found f;
    VOL_TRY(prepare(vol, dir, name, &dm, &f));
    Map fm;
    VOL_TRY(loadmap(vol, ino, &fm));
    ochre_inode &in = fm.inode;
    if (in.oi_type != OCHRE_TYPE_FILE) {
        return fail(EPERM, quoted(name) + ": a directory cannot have another link");
    }
    if (f.found) {
        return named(EEXIST, name);
    }
    if (in.oi_linkcount >= VOL_MAXLINKS) {
        return named(EMLINK, name);
    }
    uint32_t grow;
    VOL_TRY(growneed(vol, dm, f, &grow));
    std::vector<uint32_t> blocks;
    VOL_TRY(claim(vol, grow, &blocks, {&dm, &fm}));
    // The count first: a count above the entries is what the checker lowers, never a reason
    // to free anything.
    in.oi_linkcount++;
    VOL_TRY(storeinode(vol, ino, in));
    return diradd(vol, dm, f, name, ino, blocks, 0);
}

Status vol_rename(Volume &vol, uint32_t fromdir, std::string_view fromname, uint32_t todir,
                  std::string_view toname) {
    Map fdm;
    Found src;
    VOL_TRY(findvictim(vol, fromdir, fromname, &fdm, &src));
    VOL_TRY(vol_checkname(toname));
    Map sm;
    VOL_TRY(loadmap(vol, src.ino, &sm));
    bool isdir = sm.inode.oi_type == OCHRE_TYPE_DIR;
    Map tdm;
    VOL_TRY(requiredir(vol, todir, &tdm));
    Found dst;
    VOL_TRY(dirscan(vol, tdm, toname, &dst));
    if (dst.found && dst.ino == src.ino) {
        return ok(); // two names of one file, or a name onto itself: nothing to do
    }
    bool samedir = fromdir == todir;
    Found srcdotdot;
    if (isdir) {
        bool below;
        VOL_TRY(isbelow(vol, todir, src.ino, &below));
        if (below) {
            return fail(EINVAL, quoted(fromname) + ": cannot move a directory into itself");
        }
        if (!samedir) {
            VOL_TRY(dotdotnames(vol, sm, fromname, fromdir, &srcdotdot));
        }
    }
    bool dstdir = false;
    Drop drop;
    if (dst.found) {
        Map dm;
        VOL_TRY(loadmap(vol, dst.ino, &dm));
        dstdir = dm.inode.oi_type == OCHRE_TYPE_DIR;
        if (dstdir && !isdir) {
            return named(EISDIR, toname);
        }
        if (!dstdir && isdir) {
            return named(ENOTDIR, toname);
        }
        if (dstdir) {
            uint32_t count;
            VOL_TRY(direntries(vol, dst.ino, &count));
            if (count != 0) {
                return named(ENOTEMPTY, toname);
            }
            VOL_TRY(soledir(vol, tdm, toname, dst.slot, dm));
        }
        VOL_TRY(plandrop(vol, dm, &drop));
    }
    // Subdirectory counts: todir gains the source and loses a replaced directory; fromdir
    // loses the source.
    int todelta = (isdir ? 1 : 0) - (dstdir ? 1 : 0);
    int fromdelta = isdir ? -1 : 0;
    if (samedir) {
        todelta += fromdelta;
        fromdelta = 0;
    }
    if (todelta > 0 && tdm.inode.oi_linkcount >= VOL_MAXLINKS) {
        return named(EMLINK, toname);
    }
    uint32_t grow = 0;
    std::vector<uint32_t> blocks;
    if (!dst.found && !samedir) {
        VOL_TRY(growneed(vol, tdm, dst, &grow));
        VOL_TRY(claim(vol, grow, &blocks, {&tdm, &fdm, &sm}));
    }

    if (dst.found) {
        // The new name takes the source's inode in one write, then the old name goes.
        VOL_TRY(writeslot(vol, todir, dst.slot, src.ino, toname));
        VOL_TRY(writeslot(vol, fromdir, src.slot, 0, {}));
    } else if (samedir) {
        VOL_TRY(writeslot(vol, fromdir, src.slot, src.ino, toname));
    } else {
        VOL_TRY(diradd(vol, tdm, dst, toname, src.ino, blocks, todelta));
        todelta = 0;
        VOL_TRY(writeslot(vol, fromdir, src.slot, 0, {}));
    }
    if (isdir && !samedir) {
        VOL_TRY(writeslot(vol, src.ino, srcdotdot.slot, todir, ".."));
    }
    if (todelta != 0) {
        VOL_TRY(adjustlinks(vol, todir, todelta));
    }
    if (fromdelta != 0) {
        VOL_TRY(adjustlinks(vol, fromdir, fromdelta));
    }
    return dst.found ? dodrop(vol, drop) : ok();
}

void vol_keepunlinked(Volume &vol, std::function<bool(uint32_t)> held) {
    vol.held = std::move(held);
}

Status vol_freeunlinked(Volume &vol, uint32_t ino) {
    VOL_TRY(requirewritable(vol));
    Map m;
    VOL_TRY(loadmap(vol, ino, &m));
    if (m.inode.oi_type != OCHRE_TYPE_FILE || m.inode.oi_linkcount != 0) {
        return fail(EINVAL, "inode " + std::to_string(ino) + ": not a file without links");
    }
    std::vector<uint32_t> freed;
    VOL_TRY(heldblocks(vol, m, &freed));
    return markblocks(vol, freed, false);
}

// ---- the volume as a whole

std::string vol_label(const Volume &vol) {
    return std::string(vol.sb.sb_volname, strnlen(vol.sb.sb_volname, OCHRE_VOLNAME_SIZE));
}

Status vol_setlabel(Volume &vol, std::string_view label) {
    VOL_TRY(requirewritable(vol));
    VOL_TRY(vol_checklabel(label));
    ochre_superblock sb = vol.sb;
    std::memset(sb.sb_volname, 0, sizeof sb.sb_volname);
    std::memcpy(sb.sb_volname, label.data(), label.size());
    ochre_superblock disk = sb;
    convert(disk);
    Status st = writeblock(vol, 0, &disk, 0);
    if (st.ok()) {
        vol.sb = sb;
    }
    return st;
}

StatFs vol_statfs(const Volume &vol) {
    return {vol.nblocks, vol.used, freeblocks(vol), vol_label(vol)};
}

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

std::vector<std::pair<uint32_t, uint32_t>> vol_freeruns(const Volume &vol) {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (uint32_t b = 0; b < vol.nblocks; b++) {
        if (bitset(vol, b)) {
            continue;
        }
        if (!runs.empty() && runs.back().first + runs.back().second == b) {
            runs.back().second++;
        } else {
            runs.emplace_back(b, 1);
        }
    }
    return runs;
}

bool BlockSet::add(uint32_t n) {
    size_t p = n >> PAGESHIFT;
    if (p >= pages_.size()) {
        pages_.resize(p + 1);
    }
    if (!pages_[p]) {
        pages_[p] = std::make_unique<uint64_t[]>(PAGEWORDS);
    }
    uint64_t &word = pages_[p][(n & PAGEMASK) / 64];
    uint64_t mask = uint64_t{1} << (n % 64);
    if (word & mask) {
        return false;
    }
    word |= mask;
    count_++;
    return true;
}

namespace {

constexpr uint32_t NOREC = 0xFFFFFFFFu;

// The directories a walk has entered, each by the record of the directory that names it and
// its name, so that a damaged entry is named by its path without a path kept for every
// pending entry.
struct Trail {
    std::string top; // the path of the walk's top: "/" or "#INO"
    std::vector<std::pair<uint32_t, std::string>> dirs;

    uint32_t add(uint32_t parent, std::string name) {
        dirs.emplace_back(parent, std::move(name));
        return static_cast<uint32_t>(dirs.size() - 1);
    }
    // The path of name in the directory of record rec (the top itself for NOREC).
    std::string path(uint32_t rec, const std::string &name) const {
        std::vector<const std::string *> names;
        if (rec != NOREC) {
            names.push_back(&name);
        }
        for (uint32_t r = rec; r != NOREC && dirs[r].first != NOREC; r = dirs[r].first) {
            names.push_back(&dirs[r].second);
        }
        std::string out = top;
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (out.empty() || out.back() != '/') {
                out += '/';
            }
            out += **it;
        }
        return out;
    }
};

// Visits every directory and file reachable from top once, directories with an explicit
// stack: visit(ino, map) for every inode, top included. An entry's inode is visited when
// enter(ino) allows it and seen does not hold it yet; seen then holds it. A damaged inode or
// directory (EUCLEAN) goes to *skipped with its path, or ends the walk without skipped.
template <typename Enter, typename Visit>
Status walk(Volume &v, uint32_t top, std::string toppath, BlockSet &seen,
            std::vector<Skipped> *skipped, Enter enter, Visit visit) {
    struct Pending {
        uint32_t ino;
        uint32_t parent; // record of the directory whose entry names it, NOREC for the top
        std::string name;
    };
    Trail trail{std::move(toppath), {}};
    std::vector<Pending> stack;
    stack.push_back({top, NOREC, {}});
    seen.add(top);
    while (!stack.empty()) {
        Pending cur = std::move(stack.back());
        stack.pop_back();
        Map m;
        std::vector<Entry> es;
        Status st = loadmap(v, cur.ino, &m);
        if (st.ok()) {
            st = visit(cur.ino, m);
        }
        if (st.ok() && m.inode.oi_type == OCHRE_TYPE_DIR) {
            st = dirlist(v, m, &es, false);
        }
        if (!st.ok()) {
            if (st.error != EUCLEAN || skipped == nullptr) {
                return st;
            }
            skipped->push_back({trail.path(cur.parent, cur.name), std::move(st)});
            continue;
        }
        if (m.inode.oi_type != OCHRE_TYPE_DIR) {
            continue;
        }
        uint32_t rec = trail.add(cur.parent, std::move(cur.name));
        for (auto it = es.rbegin(); it != es.rend(); ++it) {
            if (it->name == "." || it->name == ".." || seen.has(it->ino) || !enter(it->ino)) {
                continue;
            }
            seen.add(it->ino);
            stack.push_back({it->ino, rec, std::move(it->name)});
        }
    }
    return ok();
}

bool always(uint32_t) {
    return true;
}

} // namespace

Status vol_usage(Volume &vol, Usage *usage, std::vector<Skipped> *skipped) {
    *usage = {};
    usage->fs = vol_statfs(vol);
    BlockSet seen;
    return walk(vol, OCHRE_ROOTDIR_INO, "/", seen, skipped, always, [&](uint32_t, const Map &m) {
        if (m.inode.oi_type == OCHRE_TYPE_DIR) {
            usage->dirs++;
        } else {
            usage->files++;
            usage->bytes += m.inode.oi_size;
        }
        return ok();
    });
}

namespace {

// Whether block b holds something that reads as a sound inode of its own: a known type, zero
// waste, pointers inside the data area and none past the end, a directory that begins with
// "." naming itself.
bool looksinode(Volume &v, uint32_t b, const uint8_t *raw) {
    ochre_inode in;
    std::memcpy(&in, raw, BS);
    convert(in);
    if (in.oi_type != OCHRE_TYPE_FILE && in.oi_type != OCHRE_TYPE_DIR) {
        return false;
    }
    if (std::any_of(std::begin(in.oi_waste), std::end(in.oi_waste), [](char c) { return c; })) {
        return false;
    }
    if (in.oi_size > VOL_MAXFILE || in.oi_linkcount == 0) {
        return false;
    }
    uint32_t nb = blocksfor(in.oi_size);
    for (uint32_t j = 0; j < OCHRE_NDIRECT; j++) {
        uint32_t p = in.oi_direct[j];
        if (p != 0 && (!validptr(v, p) || j >= nb)) {
            return false;
        }
    }
    if (in.oi_indirect != 0 && (!validptr(v, in.oi_indirect) || !needsindirect(nb))) {
        return false;
    }
    if (in.oi_type == OCHRE_TYPE_DIR) {
        if (in.oi_size % OCHRE_DIRENTRY_SIZE != 0 || in.oi_size == 0 || in.oi_direct[0] == 0) {
            return false;
        }
        uint8_t first[OCHRE_DIRENTRY_SIZE];
        if (!v.dev->read(in.oi_direct[0], first, 0, sizeof first).ok()) {
            return false;
        }
        if (direntryino(first, 0) != b || direntryname(first, 0) != ".") {
            return false;
        }
    }
    return true;
}

// Adds block b to cands when it reads as an inode; fails only when it cannot be read.
Status addcandidate(Volume &v, uint32_t b, std::vector<uint32_t> *cands) {
    if (b < v.firstdata || b >= v.nblocks) {
        return ok();
    }
    uint8_t raw[BS];
    Status ds = v.dev->read(b, raw);
    if (!ds.ok()) {
        return ds;
    }
    if (looksinode(v, b, raw)) {
        cands->push_back(b);
    }
    return ok();
}

// Strongly connected components of a graph of n nodes whose edges from node u are
// adj[start[u]] to adj[start[u + 1] - 1], by Tarjan's method with explicit stacks: the
// component of each node, numbered from 0.
std::vector<uint32_t> components(uint32_t n, const std::vector<uint32_t> &start,
                                 const std::vector<uint32_t> &adj) {
    std::vector<uint32_t> index(n, NOREC), low(n, 0), comp(n, NOREC), open;
    std::vector<std::pair<uint32_t, uint32_t>> calls; // node, next edge to follow
    uint32_t counter = 0, ncomp = 0;
    for (uint32_t s = 0; s < n; s++) {
        if (index[s] != NOREC) {
            continue;
        }
        index[s] = low[s] = counter++;
        open.push_back(s);
        calls.emplace_back(s, start[s]);
        while (!calls.empty()) {
            uint32_t u = calls.back().first;
            uint32_t e = calls.back().second;
            if (e < start[u + 1]) {
                calls.back().second++;
                uint32_t w = adj[e];
                if (index[w] == NOREC) {
                    index[w] = low[w] = counter++;
                    open.push_back(w);
                    calls.emplace_back(w, start[w]);
                } else if (comp[w] == NOREC) {
                    low[u] = std::min(low[u], index[w]);
                }
                continue;
            }
            calls.pop_back();
            if (!calls.empty()) {
                uint32_t parent = calls.back().first;
                low[parent] = std::min(low[parent], low[u]);
            }
            if (low[u] == index[u]) {
                uint32_t w;
                do {
                    w = open.back();
                    open.pop_back();
                    comp[w] = ncomp;
                } while (w != u);
                ncomp++;
            }
        }
    }
    return comp;
}

// The orphans among cands, the blocks (ascending) that read as inodes and that no path from
// the root reaches; unreached(ino) says whether an orphan's walk may enter ino.
template <typename Unreached>
Status findorphans(Volume &v, const std::vector<uint32_t> &cands, Unreached unreached,
                   std::vector<Orphan> *orphans, std::vector<Skipped> *skipped) {
    auto indexof = [&](uint32_t b) -> uint32_t {
        auto it = std::lower_bound(cands.begin(), cands.end(), b);
        return it != cands.end() && *it == b ? static_cast<uint32_t>(it - cands.begin()) : NOREC;
    };
    // A candidate that another candidate holds as a block is data, not an inode.
    std::vector<bool> data(cands.size());
    std::vector<uint32_t> blocks;
    for (uint32_t c : cands) {
        Map m;
        blocks.clear();
        if (loadmap(v, c, &m).ok() && heldblocks(v, m, &blocks).ok()) {
            for (size_t i = 1; i < blocks.size(); i++) {
                if (uint32_t k = indexof(blocks[i]); k != NOREC) {
                    data[k] = true;
                }
            }
        }
    }
    // The graph of the inodes among them, an edge for every entry of a directory that names
    // another: an orphan tops each component that no entry from outside it names.
    std::vector<uint32_t> start{0}, adj;
    for (size_t k = 0; k < cands.size(); k++) {
        Map m;
        std::vector<Entry> es;
        if (!data[k] && loadmap(v, cands[k], &m).ok() && m.inode.oi_type == OCHRE_TYPE_DIR &&
            dirlist(v, m, &es, false).ok()) {
            for (const Entry &e : es) {
                uint32_t w = indexof(e.ino);
                if (e.name != "." && e.name != ".." && w != NOREC && !data[w] && w != k) {
                    adj.push_back(w);
                }
            }
        }
        start.push_back(static_cast<uint32_t>(adj.size()));
    }
    auto n = static_cast<uint32_t>(cands.size());
    std::vector<uint32_t> comp = components(n, start, adj);
    std::vector<bool> named(n);
    std::vector<uint32_t> lowest(n, NOREC);
    for (uint32_t u = 0; u < n; u++) {
        for (uint32_t e = start[u]; e < start[u + 1]; e++) {
            if (comp[adj[e]] != comp[u]) {
                named[comp[adj[e]]] = true;
            }
        }
        if (!data[u] && lowest[comp[u]] == NOREC) {
            lowest[comp[u]] = u; // cands ascend, so the first met is the lowest
        }
    }
    std::vector<uint32_t> tops;
    for (uint32_t c = 0; c < n; c++) {
        if (lowest[c] != NOREC && !named[c]) {
            tops.push_back(lowest[c]);
        }
    }
    std::sort(tops.begin(), tops.end());
    // One walk for each, all sharing one set of what they have visited.
    BlockSet seen;
    for (uint32_t k : tops) {
        Orphan o;
        o.ino = cands[k];
        VOL_TRY(walk(v, o.ino, "#" + std::to_string(o.ino), seen, skipped, unreached,
                     [&](uint32_t ino, const Map &m) {
                         if (m.inode.oi_type == OCHRE_TYPE_DIR) {
                             o.dirs++;
                             o.type = ino == o.ino ? Type::Dir : o.type;
                         } else {
                             o.files++;
                             o.bytes += m.inode.oi_size;
                         }
                         return ok();
                     }));
        orphans->push_back(o);
    }
    return ok();
}

} // namespace

Status vol_orphans(Volume &vol, std::vector<Orphan> *orphans, std::vector<Skipped> *skipped) {
    orphans->clear();
    // Blocks that reachable inodes hold, their own included.
    BlockSet held, seen;
    std::vector<uint32_t> blocks;
    VOL_TRY(walk(vol, OCHRE_ROOTDIR_INO, "/", seen, skipped, always, [&](uint32_t, Map &m) {
        blocks.clear();
        Status st = heldblocks(vol, m, &blocks);
        for (uint32_t b : blocks) {
            held.add(b);
        }
        return st;
    }));
    // Candidates: blocks in use that nothing reachable holds and that read as an inode. The
    // bitmap's empty stretches are passed over eight bytes at a time, so that a sparse volume
    // costs little.
    std::vector<uint32_t> cands;
    for (uint64_t w = vol.firstdata / 64; w * 64 < vol.nblocks; w++) {
        uint64_t word;
        std::memcpy(&word, &vol.bitmap[w * 8], 8);
        for (uint32_t k = 0; word != 0 && k < 8; k++) {
            for (unsigned bits = vol.bitmap[w * 8 + k]; bits != 0; bits &= bits - 1) {
                uint64_t b = bitblock(0, static_cast<uint32_t>(w * 8 + k),
                                      static_cast<uint32_t>(std::countr_zero(bits)));
                if (b >= vol.firstdata && b < vol.nblocks && !held.has(static_cast<uint32_t>(b))) {
                    VOL_TRY(addcandidate(vol, static_cast<uint32_t>(b), &cands));
                }
            }
        }
    }
    return findorphans(
        vol, cands, [&](uint32_t ino) { return !held.has(ino); }, orphans, skipped);
}

Status vol_orphansamong(Volume &vol, const BlockSet &blocks, std::vector<Orphan> *orphans,
                        std::vector<Skipped> *skipped) {
    orphans->clear();
    std::vector<uint32_t> cands;
    Status st;
    blocks.each([&](uint32_t b) {
        if (st.ok()) {
            st = addcandidate(vol, b, &cands);
        }
    });
    VOL_TRY(st);
    return findorphans(
        vol, cands, [&](uint32_t ino) { return blocks.has(ino); }, orphans, skipped);
}

} // namespace ochre::vol
