// The one walk of a tree that the library's scans and the tools' recursive commands share.
#include "volimpl.h"

#include <deque>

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

// A name below dir, as the tools write paths: "/" and "" take the name without a slash.
std::string joined(std::string dir, std::string_view name) {
    if (!dir.empty() && dir != "/" && dir.back() != '/') {
        dir += '/';
    }
    dir += name;
    return dir;
}

// The blocks counted go at the end of held, and stay there when the options keep them.
WalkEntry loadentry(Volume &v, std::string name, uint32_t ino, const WalkOptions &opt,
                    const BlockSet &entered, std::vector<uint32_t> &held) {
    WalkEntry e;
    e.name = std::move(name);
    e.ino = ino;
    e.entered = entered.has(ino);
    Map m;
    e.why = loadmap(v, ino, &m);
    uint32_t nblocks = 0;
    if (e.why.ok() && opt.blocks) {
        size_t from = held.size();
        e.why = heldblocks(v, m, &held);
        nblocks = static_cast<uint32_t>(held.size() - from);
        if (!opt.held) {
            held.resize(from);
        }
    }
    if (e.why.ok()) {
        e.st.ino = ino;
        e.st.type = m.inode.oi_type == OCHRE_TYPE_DIR ? Type::Dir : Type::File;
        e.st.links = m.inode.oi_linkcount;
        e.st.size = m.inode.oi_size;
        e.st.blocks = nblocks;
    }
    return e;
}

// The entries of directory dir, "." and ".." left out, each with its inode loaded and the
// blocks it holds in held. es and ends are buffers kept from one directory to the next.
Status listentries(Volume &v, uint32_t dir, const WalkOptions &opt, const BlockSet &entered,
                   std::vector<Entry> &es, std::vector<size_t> &ends, std::vector<WalkEntry> *out,
                   std::vector<uint32_t> *held) {
    Map m;
    es.clear();
    ends.clear();
    VOL_TRY(loadmap(v, dir, &m));
    VOL_TRY(dirlist(v, m, &es, false));
    out->reserve(es.size());
    for (Entry &e : es) {
        if (e.name != "." && e.name != "..") {
            out->push_back(loadentry(v, std::move(e.name), e.ino, opt, entered, *held));
            ends.push_back(held->size());
        }
    }
    // Only now, with held no longer growing.
    for (size_t k = 0, from = 0; k < out->size(); from = ends[k++]) {
        (*out)[k].held = std::span<const uint32_t>(held->data() + from, ends[k] - from);
    }
    return ok();
}

} // namespace

std::string WalkDir::path() const {
    std::vector<const std::string *> names;
    for (const WalkDir *d = this; d->up != nullptr && d->up->up != nullptr; d = d->up) {
        names.push_back(&d->name);
    }
    std::string out = *top;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        out = joined(std::move(out), **it);
    }
    return out;
}

std::string WalkDir::pathof(std::string_view entry) const {
    return up == nullptr ? *top : joined(path(), entry);
}

Status vol_walk(Volume &vol, uint32_t start, const WalkCalls &calls, const WalkOptions &opt) {
    BlockSet own;
    BlockSet &entered = opt.entered != nullptr ? *opt.entered : own;
    struct Frame {
        WalkDir dir;
        std::vector<WalkEntry> entries;
        std::vector<uint32_t> held; // the blocks of the entries' spans
        size_t next = 0;
    };
    // A deque, so that a frame's WalkDir stays where the frames below point to it.
    std::deque<Frame> frames;
    frames.emplace_back();
    frames.back().dir.top = &opt.top;
    // Buffers reused from one directory to the next, so that a walk does not allocate and free
    // the entries of every directory it lists.
    std::vector<Frame> spare;
    std::vector<Entry> es;
    std::vector<size_t> ends;
    Frame &above = frames.back();
    above.entries.push_back(loadentry(vol, {}, start, opt, entered, above.held));
    above.entries.back().held = above.held;
    while (!frames.empty()) {
        Frame &f = frames.back();
        if (f.next == f.entries.size()) {
            if (frames.size() > 1 && calls.leave) {
                VOL_TRY(calls.leave(f.dir));
            }
            f.entries.clear();
            f.held.clear();
            spare.push_back(std::move(f));
            frames.pop_back();
            continue;
        }
        const WalkEntry &e = f.entries[f.next++];
        bool descend = !calls.entry;
        if (calls.entry) {
            VOL_TRY(calls.entry(f.dir, e, &descend));
        }
        if (!descend || !e.why.ok() || e.st.type != Type::Dir || !entered.add(e.ino)) {
            continue;
        }
        Frame &c = frames.emplace_back();
        if (!spare.empty()) {
            c.entries = std::move(spare.back().entries);
            c.held = std::move(spare.back().held);
            spare.pop_back();
        }
        c.dir.ino = e.ino;
        c.dir.parent = f.dir.ino;
        c.dir.name = e.name;
        c.dir.up = &f.dir;
        c.dir.top = &opt.top;
        Status listed = listentries(vol, e.ino, opt, entered, es, ends, &c.entries, &c.held);
        if (!listed.ok()) {
            c.entries.clear();
        }
        if (calls.enter) {
            VOL_TRY(calls.enter(c.dir, listed, c.entries));
        }
    }
    return ok();
}

} // namespace ochre::vol
