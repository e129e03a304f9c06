// The volume's store: the device, the metadata cache, inodes and indirect blocks, and opening,
// rehearsing, flushing and closing a volume.
#include "volimpl.h"

#include <cerrno>
#include <cstring>

namespace ochre::vol {

namespace impl {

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

Status named(int error, std::string_view name) {
    return fail(error, quoted(name) + ": " + strerror(error));
}

// Reads a metadata block of inode owner through the cache into out (BS bytes). The device is
// read outside the lock, so that readers side by side wait only for each other's copies.
Status readmeta(Volume &v, uint32_t b, uint32_t owner, uint8_t *out) {
    CacheSlot &s = slotof(v, b);
    std::mutex &lock = v.cachelocks[b % CACHE_SLOTS % CACHE_LOCKS];
    {
        std::lock_guard<std::mutex> g(lock);
        if (s.block == b) {
            std::memcpy(out, s.data.data(), BS);
            return ok();
        }
    }
    Status st = v.dev->read(b, out);
    if (!st.ok()) {
        return devfail(v, st, false);
    }
    std::lock_guard<std::mutex> g(lock);
    std::memcpy(s.data.data(), out, BS);
    s.block = b;
    s.owner = owner;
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

// An inode in host order, checked as far as every later use relies on: its type, the range of
// its pointers, and for a directory a size in whole entries within the format.
Status loadinode(Volume &v, uint32_t ino, ochre_inode *out) {
    if (ino == 0 || ino >= v.nblocks || (ino != OCHRE_ROOTDIR_INO && ino < v.firstdata)) {
        return fail(EUCLEAN, "inode " + std::to_string(ino) + ": not an inode of this volume");
    }
    VOL_TRY(readmeta(v, ino, ino, reinterpret_cast<uint8_t *>(out)));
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
    VOL_TRY(readmeta(v, b, ino, reinterpret_cast<uint8_t *>(out)));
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

Status loadmap(Volume &v, uint32_t ino, Map *m) {
    m->ino = ino;
    m->indloaded = false;
    return loadinode(v, ino, &m->inode);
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

} // namespace impl

using namespace impl;

void VolumeCloser::operator()(Volume *v) const {
    if (v != nullptr && v->dev) {
        v->dev->close();
    }
    delete v;
}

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

} // namespace ochre::vol
