// Scans of the whole tree: usage, and the orphans no path reaches.
#include "volimpl.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace ochre::vol {

using namespace impl;

namespace {

constexpr uint32_t NOREC = 0xFFFFFFFFu;

// A damaged entry or directory (EUCLEAN) goes to skipped with its path; anything else, or
// damage without skipped, ends the scan.
Status passover(std::vector<Skipped> *skipped, const std::string &path, Status why) {
    if (why.error != EUCLEAN || skipped == nullptr) {
        return why;
    }
    skipped->push_back({path, std::move(why)});
    return ok();
}

// A walk that loads the inodes alone: only they can be damaged.
WalkOptions inodes() {
    WalkOptions opt;
    opt.blocks = false;
    return opt;
}

// Visits every directory and file reachable from top once: visit(entry) for every inode, top
// included, damaged or not (its why is what it returns, or a failure of its own). An entry's inode
// is visited when wanted(ino) allows it and met does not hold it yet when its directory is listed;
// met then holds it. Damage goes through passover, and so does a failure of visit.
template <typename Wanted, typename Visit>
Status scan(Volume &v, uint32_t top, std::string toppath, WalkOptions opt, BlockSet &met,
            std::vector<Skipped> *skipped, Wanted wanted, Visit visit) {
    met.add(top);
    WalkCalls calls;
    calls.enter = [&](const WalkDir &d, const Status &listed, std::vector<WalkEntry> &es) {
        if (!listed.ok()) {
            return passover(skipped, d.path(), listed);
        }
        // From the last entry, so that of several entries naming one inode the last is kept.
        std::vector<bool> keep(es.size());
        for (size_t k = es.size(); k-- > 0;) {
            keep[k] = !met.has(es[k].ino) && wanted(es[k].ino) && met.add(es[k].ino);
        }
        size_t kept = 0;
        for (size_t k = 0; k < es.size(); k++) {
            if (keep[k] && kept != k) {
                es[kept] = std::move(es[k]);
            }
            kept += keep[k];
        }
        es.resize(kept);
        return ok();
    };
    calls.entry = [&](const WalkDir &d, const WalkEntry &e, bool *descend) {
        Status st = visit(e);
        if (!st.ok()) {
            return passover(skipped, d.pathof(e.name), std::move(st));
        }
        *descend = true;
        return ok();
    };
    opt.top = std::move(toppath);
    return vol_walk(v, top, calls, opt);
}

} // namespace

Status vol_usage(Volume &vol, Usage *usage, std::vector<Skipped> *skipped) {
    *usage = {};
    usage->fs = vol_statfs(vol);
    BlockSet met;
    return scan(
        vol, OCHRE_ROOTDIR_INO, "/", inodes(), met, skipped, [](uint32_t) { return true; },
        [&](const WalkEntry &e) {
            if (!e.why.ok()) {
                return e.why;
            }
            if (e.st.type == Type::Dir) {
                usage->dirs++;
            } else {
                usage->files++;
                usage->bytes += e.st.size;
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
    BlockSet met;
    for (uint32_t k : tops) {
        Orphan o;
        o.ino = cands[k];
        VOL_TRY(scan(v, o.ino, "#" + std::to_string(o.ino), inodes(), met, skipped, unreached,
                     [&](const WalkEntry &e) {
                         if (!e.why.ok()) {
                             return e.why;
                         }
                         if (e.st.type == Type::Dir) {
                             o.dirs++;
                             o.type = e.ino == o.ino ? Type::Dir : o.type;
                         } else {
                             o.files++;
                             o.bytes += e.st.size;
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
    BlockSet held, met;
    WalkOptions opt;
    opt.held = true;
    VOL_TRY(scan(
        vol, OCHRE_ROOTDIR_INO, "/", opt, met, skipped, [](uint32_t) { return true; },
        [&](const WalkEntry &e) {
            for (uint32_t b : e.held) {
                held.add(b);
            }
            return e.why;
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
