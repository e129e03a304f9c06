// Scans of the whole tree: usage, and the orphans no path reaches.
#include "volimpl.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace ochre::vol {

using namespace impl;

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
