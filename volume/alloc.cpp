// The bitmap and allocation: picking, claiming and freeing blocks, and what an inode holds.
#include "volimpl.h"

#include <algorithm>
#include <cerrno>

namespace ochre::vol {

namespace impl {

namespace {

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

} // namespace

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

} // namespace impl

using namespace impl;

StatFs vol_statfs(const Volume &vol) {
    return {vol.nblocks, vol.used, freeblocks(vol), vol_label(vol)};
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

} // namespace ochre::vol
