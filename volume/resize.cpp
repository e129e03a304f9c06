#include "resize.h"

#include "ochrecodec.h"
#include "ochreformat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace ochre::vol {

namespace {

constexpr uint32_t BS = OCHRE_BLOCKSIZE;

#define RS_TRY(expr)                                                                               \
    do {                                                                                           \
        Status st_ = (expr);                                                                       \
        if (!st_.ok()) {                                                                           \
            return st_;                                                                            \
        }                                                                                          \
    } while (0)

Status damaged(uint32_t ino, const std::string &what) {
    return {EUCLEAN, "inode " + std::to_string(ino) + ": " + what + " (run fsck.ochre)"};
}

// What a block in a range of interest is to the tree.
struct Role {
    enum Kind { INODE, INDIRECT, DATA } kind = DATA;
    uint32_t owner = 0; // the inode
    uint32_t index = 0; // DATA: the data block's number in its file
    bool dir = false;   // DATA: a directory block; INODE: a directory
};

// An entry naming an inode: where it is, and whether it is a name, "." or "..".
struct Ref {
    uint32_t block;
    uint32_t slot;
    enum Kind { NAME, DOT, DOTDOT } kind;
};

struct Walked {
    std::unordered_map<uint32_t, Role> roles;            // blocks in [lo, hi)
    std::unordered_map<uint32_t, std::vector<Ref>> refs; // inodes in [lo, hi)
    std::unordered_map<uint32_t, std::string> paths;     // owners of blocks in [lo, hi)
    std::unordered_map<uint32_t, uint32_t> heldblocks;   // inodes in [lo, hi): all they hold
};

class Resizer {
  public:
    explicit Resizer(BlockDev &dev) : dev_(dev) {}

    Status load() {
        RS_TRY(dev_.read(0, &sb_));
        convert(sb_);
        if (sbverdict(sb_, dev_.blocks()) != SbVerdict::OK) {
            return {EUCLEAN, dev_.path() + ": not a usable ochre volume (run fsck.ochre)"};
        }
        n_ = sb_.sb_nblocks;
        bitmap_.assign(size_t{OCHRE_FREEMAPBLOCKS(n_)} * BS, 0);
        for (uint32_t i = 0; i < OCHRE_FREEMAPBLOCKS(n_); i++) {
            RS_TRY(dev_.read(OCHRE_FREEMAP_START + i, bitmap_.data() + size_t{i} * BS));
        }
        return {};
    }
    uint32_t nblocks() const { return n_; }
    uint32_t moved() const { return moved_; }

    // Paths of what uses the blocks from m on.
    Status inway(uint32_t m, std::vector<std::string> *paths) {
        // Blocks of the bitmap that the smaller volume no longer needs are not in the way.
        m = std::max(m, firstdata(n_));
        bool any = false;
        for (uint32_t b = m; b < n_ && !any; b++) {
            any = used(b);
        }
        if (!any) {
            return {};
        }
        Walked w;
        RS_TRY(walk(m, n_, &w));
        std::set<std::string> names;
        for (const auto &[b, role] : w.roles) {
            names.insert(w.paths[role.owner]);
        }
        paths->assign(names.begin(), names.end());
        if (paths->empty()) {
            // The bitmap shows blocks in use that no inode holds: damage the check would find.
            return {EUCLEAN, dev_.path() + ": blocks past " + std::to_string(m) +
                                 " are shown in use but hold nothing (run fsck.ochre)"};
        }
        return {};
    }

    Status shrink(uint32_t m) {
        RS_TRY(commit(m));
        std::vector<uint8_t> map(size_t{OCHRE_FREEMAPBLOCKS(m)} * BS, 0);
        std::memcpy(map.data(), bitmap_.data(), std::min(map.size(), bitmap_.size()));
        uint32_t oldmap = OCHRE_FREEMAPBLOCKS(n_);
        for (uint32_t b = firstdata(m); b < OCHRE_FREEMAP_START + oldmap && b < m; b++) {
            clearbit(map.data(), b); // a bitmap block no longer
        }
        pastend(map, m);
        return setmap(std::move(map), m);
    }

    // Grows within the blocks the bitmap maps now.
    Status growplain(uint32_t m) {
        RS_TRY(commit(m));
        std::vector<uint8_t> map = bitmap_;
        for (uint32_t b = n_; b < m; b++) {
            clearbit(map.data(), b);
        }
        return setmap(std::move(map), m);
    }

    Status grow(uint32_t m) {
        while (n_ < m) {
            uint32_t a = OCHRE_FREEMAPBLOCKS(n_);
            uint32_t reach = a * OCHRE_FREEMAPBITS; // what a bitmap blocks can map
            if (m <= reach) {
                return growplain(m);
            }
            if (n_ < reach) {
                RS_TRY(growplain(reach));
                continue;
            }
            RS_TRY(stage(m));
        }
        return {};
    }

  private:
    bool used(uint32_t b) const { return testbit(bitmap_.data(), b); }

    Status readinode(uint32_t ino, ochre_inode *in) {
        RS_TRY(dev_.read(ino, in));
        convert(*in);
        if (in->oi_type != OCHRE_TYPE_FILE && in->oi_type != OCHRE_TYPE_DIR) {
            return damaged(ino, "not a file or directory");
        }
        for (uint32_t p : in->oi_direct) {
            if (p != 0 && (p < firstdata(n_) || p >= n_)) {
                return damaged(ino,
                               "block pointer " + std::to_string(p) + " outside the data area");
            }
        }
        if (in->oi_indirect != 0 && (in->oi_indirect < firstdata(n_) || in->oi_indirect >= n_)) {
            return damaged(ino, "indirect pointer outside the data area");
        }
        return {};
    }
    Status writeinode(uint32_t b, const ochre_inode &in) {
        ochre_inode disk = in;
        convert(disk);
        return dev_.write(b, &disk);
    }
    Status readind(uint32_t ino, uint32_t b, ochre_indirect *ind) {
        RS_TRY(dev_.read(b, ind));
        convert(*ind);
        for (uint32_t p : ind->ptrs) {
            if (p != 0 && (p < firstdata(n_) || p >= n_)) {
                return damaged(ino,
                               "block pointer " + std::to_string(p) + " outside the data area");
            }
        }
        return {};
    }
    Status writeind(uint32_t b, const ochre_indirect &ind) {
        ochre_indirect disk = ind;
        convert(disk);
        return dev_.write(b, &disk);
    }
    // Data block pointers of an inode, in file order (0 for a hole), and its indirect block.
    Status pointers(uint32_t ino, const ochre_inode &in, std::vector<uint32_t> *ptrs) {
        ptrs->assign(std::begin(in.oi_direct), std::end(in.oi_direct));
        if (in.oi_indirect != 0) {
            ochre_indirect ind;
            RS_TRY(readind(ino, in.oi_indirect, &ind));
            ptrs->insert(ptrs->end(), std::begin(ind.ptrs), std::end(ind.ptrs));
        }
        return {};
    }

    // Walks the tree from the root: the roles of the blocks in [lo, hi), the entries naming
    // inodes there, and a path for each inode that holds one of them.
    Status walk(uint32_t lo, uint32_t hi, Walked *w) {
        auto inrange = [&](uint32_t b) { return b >= lo && b < hi; };
        std::unordered_set<uint32_t> seen{OCHRE_ROOTDIR_INO};
        std::deque<std::pair<uint32_t, std::string>> todo{{OCHRE_ROOTDIR_INO, "/"}};
        while (!todo.empty()) {
            // Plain variables, not a structured binding: the lambdas below capture them.
            const uint32_t ino = todo.front().first;
            const std::string path = std::move(todo.front().second);
            todo.pop_front();
            ochre_inode in;
            RS_TRY(readinode(ino, &in));
            bool dir = in.oi_type == OCHRE_TYPE_DIR;
            std::vector<uint32_t> ptrs;
            RS_TRY(pointers(ino, in, &ptrs));
            uint32_t held = 1 + (in.oi_indirect != 0 ? 1 : 0);
            auto note = [&](uint32_t b, Role r) {
                if (inrange(b)) {
                    w->roles[b] = r;
                    w->paths.emplace(ino, path);
                }
            };
            note(ino, {Role::INODE, ino, 0, dir});
            if (in.oi_indirect != 0) {
                note(in.oi_indirect, {Role::INDIRECT, ino, 0, dir});
            }
            for (uint32_t j = 0; j < ptrs.size(); j++) {
                if (ptrs[j] == 0) {
                    continue;
                }
                held++;
                note(ptrs[j], {Role::DATA, ino, j, dir});
                if (!dir) {
                    continue;
                }
                uint8_t blk[BS];
                RS_TRY(dev_.read(ptrs[j], blk));
                for (uint32_t s = 0; s < OCHRE_DIRENTRIES_PER_BLOCK; s++) {
                    uint32_t child = direntryino(blk, s);
                    if (child == 0) {
                        continue;
                    }
                    std::string_view name = direntryname(blk, s);
                    Ref::Kind kind = name == "."    ? Ref::DOT
                                     : name == ".." ? Ref::DOTDOT
                                                    : Ref::NAME;
                    if (inrange(child)) {
                        w->refs[child].push_back({ptrs[j], s, kind});
                    }
                    if (kind == Ref::NAME && seen.insert(child).second) {
                        if (child >= n_ || child < firstdata(n_)) {
                            return damaged(ino, "an entry names block " + std::to_string(child));
                        }
                        todo.emplace_back(child,
                                          (path == "/" ? "/" : path + "/") + std::string(name));
                    }
                }
            }
            if (inrange(ino)) {
                w->heldblocks[ino] = held;
            }
        }
        return {};
    }

    // ---- the bitmap

    Status writemapblock(uint32_t i) {
        return dev_.write(OCHRE_FREEMAP_START + i, bitmap_.data() + size_t{i} * BS);
    }
    Status claim(uint32_t b) {
        setbit(bitmap_.data(), b);
        return writemapblock(b / OCHRE_FREEMAPBITS);
    }
    Status release(uint32_t b) {
        clearbit(bitmap_.data(), b);
        return writemapblock(b / OCHRE_FREEMAPBITS);
    }
    // A free block from `from` on, claimed.
    Status take(uint32_t from, uint32_t *b) {
        for (uint32_t k = std::max(from, rotor_); k < n_; k++) {
            if (!used(k)) {
                rotor_ = k + 1;
                *b = k;
                return claim(k);
            }
        }
        return {ENOSPC, dev_.path() + ": no free blocks left to move what is in the way of the "
                                      "bitmap"};
    }
    // Bits past the end of a volume of m blocks are set, as the checker expects.
    static void pastend(std::vector<uint8_t> &map, uint32_t m) {
        for (uint64_t b = m; b < uint64_t{map.size()} * 8; b++) {
            setbit(map.data(), b);
        }
    }
    // Writes the bitmap blocks of map that differ from the one held (all of them when the
    // number of blocks changes) and takes map, for a volume of m blocks.
    Status setmap(std::vector<uint8_t> map, uint32_t m) {
        for (uint32_t i = 0; i < OCHRE_FREEMAPBLOCKS(m); i++) {
            size_t off = size_t{i} * BS;
            if (off + BS <= bitmap_.size() &&
                std::memcmp(map.data() + off, bitmap_.data() + off, BS) == 0) {
                continue;
            }
            RS_TRY(dev_.write(OCHRE_FREEMAP_START + i, map.data() + off));
        }
        bitmap_ = std::move(map);
        n_ = m;
        return {};
    }
    Status commit(uint32_t m) {
        ochre_superblock disk = sb_;
        disk.sb_nblocks = m;
        convert(disk);
        RS_TRY(dev_.write(0, &disk));
        sb_.sb_nblocks = m;
        return {};
    }

    // ---- moving what is in the way of new bitmap blocks

    // Rewrites entry (block, slot) to name ino; block may have moved.
    Status setentry(const Ref &r, uint32_t ino) {
        uint32_t b = where(r.block);
        uint8_t blk[BS];
        RS_TRY(dev_.read(b, blk));
        uint32_t v = be32(ino);
        std::memcpy(blk + r.slot * OCHRE_DIRENTRY_SIZE + offsetof(ochre_direntry, od_ino), &v,
                    sizeof v);
        return dev_.write(b, blk);
    }
    uint32_t where(uint32_t b) const {
        auto it = reloc_.find(b);
        return it == reloc_.end() ? b : it->second;
    }
    Status copyblock(uint32_t from, uint32_t to) {
        uint8_t blk[BS];
        RS_TRY(dev_.read(from, blk));
        return dev_.write(to, blk);
    }

    // A data or indirect block x of inode r.owner (not moved yet) goes to a free block.
    Status movepointed(uint32_t x, const Role &r, uint32_t from) {
        uint32_t y;
        RS_TRY(take(from, &y));
        RS_TRY(copyblock(x, y));
        ochre_inode in;
        RS_TRY(readinode(r.owner, &in));
        if (r.kind == Role::INDIRECT) {
            in.oi_indirect = y;
            RS_TRY(writeinode(r.owner, in));
        } else if (r.index < OCHRE_NDIRECT) {
            in.oi_direct[r.index] = y;
            RS_TRY(writeinode(r.owner, in));
        } else {
            ochre_indirect ind;
            RS_TRY(readind(r.owner, in.oi_indirect, &ind));
            ind.ptrs[r.index - OCHRE_NDIRECT] = y;
            RS_TRY(writeind(in.oi_indirect, ind));
        }
        reloc_[x] = y;
        moved_++;
        return release(x);
    }

    // Inode x goes to a free block; a file that several entries name is copied whole.
    Status moveinode(uint32_t x, const std::vector<Ref> &refs, uint32_t from) {
        ochre_inode in;
        RS_TRY(readinode(x, &in));
        size_t names = std::count_if(refs.begin(), refs.end(),
                                     [](const Ref &r) { return r.kind == Ref::NAME; });
        bool whole = in.oi_type == OCHRE_TYPE_FILE && names > 1;
        std::vector<uint32_t> freed{x};
        uint32_t y;
        RS_TRY(take(from, &y));
        if (whole) {
            std::vector<uint32_t> ptrs;
            RS_TRY(pointers(x, in, &ptrs));
            ochre_indirect ind{};
            for (uint32_t j = 0; j < ptrs.size(); j++) {
                if (ptrs[j] == 0) {
                    continue;
                }
                uint32_t c;
                RS_TRY(take(from, &c));
                RS_TRY(copyblock(ptrs[j], c));
                freed.push_back(ptrs[j]);
                (j < OCHRE_NDIRECT ? in.oi_direct[j] : ind.ptrs[j - OCHRE_NDIRECT]) = c;
            }
            if (in.oi_indirect != 0) {
                freed.push_back(in.oi_indirect);
                RS_TRY(take(from, &in.oi_indirect));
                RS_TRY(writeind(in.oi_indirect, ind));
            }
        }
        RS_TRY(writeinode(y, in));
        // "." first, then the name, then "..": each crash between leaves the checker an entry
        // to correct, never two names of one directory.
        for (Ref::Kind kind : {Ref::DOT, Ref::NAME, Ref::DOTDOT}) {
            for (const Ref &r : refs) {
                if (r.kind == kind) {
                    RS_TRY(setentry(r, y));
                }
            }
        }
        moved_++;
        for (uint32_t b : freed) {
            RS_TRY(release(b));
        }
        return {};
    }

    // One stage past what the bitmap maps now (n_ is a whole number of bitmap blocks): moves
    // what lies where the next bitmap blocks go, writes those and commits as many blocks as
    // they map (or m).
    Status stage(uint32_t m) {
        uint32_t a = OCHRE_FREEMAPBLOCKS(n_);
        uint32_t lo = OCHRE_FREEMAP_START + a;
        uint32_t want = std::min(OCHRE_FREEMAPBLOCKS(m), (n_ - OCHRE_FREEMAP_START) / 2);
        if (want <= a) {
            return {ENOSPC, dev_.path() + ": too small to grow its bitmap"};
        }
        Walked w;
        RS_TRY(walk(lo, OCHRE_FREEMAP_START + want, &w));
        // As many new bitmap blocks as the free space past them can take what they displace.
        uint32_t b = want;
        for (;; b = a + (b - a) / 2) {
            uint32_t hi = OCHRE_FREEMAP_START + b;
            uint64_t need = 0, room = 0;
            for (uint32_t k = lo; k < hi; k++) {
                if (!used(k)) {
                    continue;
                }
                // A file that several entries name is copied whole.
                auto role = w.roles.find(k);
                auto held = w.heldblocks.find(k);
                bool whole = role != w.roles.end() && role->second.kind == Role::INODE &&
                             !role->second.dir && held != w.heldblocks.end() &&
                             std::count_if(w.refs[k].begin(), w.refs[k].end(),
                                           [](const Ref &r) { return r.kind == Ref::NAME; }) > 1;
                need += whole ? held->second : 1;
            }
            for (uint32_t k = hi; k < n_; k++) {
                room += !used(k);
            }
            if (need <= room) {
                break;
            }
            if (b == a + 1) {
                return {ENOSPC, dev_.path() + ": not enough free blocks to move what is in the "
                                              "way of the bitmap"};
            }
        }
        uint32_t hi = OCHRE_FREEMAP_START + b;
        rotor_ = hi;
        reloc_.clear();
        // Blocks that inodes point to first, while every inode is where the walk found it.
        for (uint32_t k = lo; k < hi; k++) {
            auto it = w.roles.find(k);
            if (used(k) && it != w.roles.end() && it->second.kind != Role::INODE) {
                RS_TRY(movepointed(k, it->second, hi));
            }
        }
        for (uint32_t k = lo; k < hi; k++) {
            auto it = w.roles.find(k);
            if (used(k) && it != w.roles.end() && it->second.kind == Role::INODE) {
                RS_TRY(moveinode(k, w.refs[k], hi));
            }
        }
        for (uint32_t k = lo; k < hi; k++) {
            if (used(k)) {
                return {EUCLEAN, dev_.path() + ": block " + std::to_string(k) +
                                     " is shown in use but no inode holds it (run fsck.ochre)"};
            }
        }
        // The new bitmap blocks are free blocks of the volume until the count commits them.
        uint32_t newn = std::min<uint64_t>(m, uint64_t{b} * OCHRE_FREEMAPBITS);
        std::vector<uint8_t> map(size_t{b} * BS, 0);
        std::memcpy(map.data(), bitmap_.data(), bitmap_.size());
        for (uint32_t k = lo; k < hi; k++) {
            setbit(map.data(), k);
        }
        pastend(map, newn);
        for (uint32_t i = a; i < b; i++) {
            RS_TRY(dev_.write(OCHRE_FREEMAP_START + i, map.data() + size_t{i} * BS));
        }
        for (uint32_t k = lo; k < hi; k++) {
            RS_TRY(claim(k));
        }
        RS_TRY(commit(newn));
        bitmap_ = std::move(map);
        n_ = newn;
        return {};
    }

    BlockDev &dev_;
    ochre_superblock sb_{};
    uint32_t n_ = 0;
    std::vector<uint8_t> bitmap_;
    uint32_t rotor_ = 0;
    uint32_t moved_ = 0;
    std::unordered_map<uint32_t, uint32_t> reloc_; // blocks moved in this stage
};

Status run(BlockDev &dev, uint32_t m, ResizeResult *result, std::vector<std::string> *inway) {
    Resizer r(dev);
    RS_TRY(r.load());
    result->oldblocks = r.nblocks();
    result->newblocks = m;
    if (m < OCHRE_MINBLOCKS || m > OCHRE_MAXBLOCKS) {
        return {EINVAL, "a volume has " + std::to_string(OCHRE_MINBLOCKS) + " to " +
                            std::to_string(OCHRE_MAXBLOCKS) + " blocks"};
    }
    if (m > dev.blocks()) {
        return {ENOSPC, dev.path() + ": holds only " + std::to_string(dev.blocks()) + " blocks"};
    }
    if (m < r.nblocks()) {
        inway->clear();
        RS_TRY(r.inway(m, inway));
        if (!inway->empty()) {
            return {EBUSY, dev.path() + ": blocks from " + std::to_string(m) + " on are in use"};
        }
        RS_TRY(r.shrink(m));
    } else if (m > r.nblocks()) {
        RS_TRY(r.grow(m));
    }
    result->moved = r.moved();
    return {};
}

} // namespace

Status vol_resize(BlockDev &dev, uint32_t nblocks, ResizeResult *result,
                  std::vector<std::string> *inway) {
    // Rehearsed in memory first: whatever refuses it, refuses it before the first write.
    Status st = run(*blockdev_overlay(blockdev_borrow(dev)), nblocks, result, inway);
    if (st.ok()) {
        result->wrote = true;
        st = run(dev, nblocks, result, inway);
    }
    if (st.ok()) {
        st = dev.flush();
    }
    return st;
}

} // namespace ochre::vol
