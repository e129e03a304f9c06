// FUSE's low-level operations over the volume library. A node id is the volume's inode
// number, so hard links share one kernel inode and the kernel's caches of attributes, names
// and pages stay right: every change to the volume goes through this mount (the image is
// locked), and the kernel sees each one as it makes it.
//
// The format has no owners, modes or times. Every file and directory shows the mount's owner
// and modes (MountConfig); chmod and chown succeed without effect. Times live in memory for
// the mount's lifetime: each starts as the time of the mount, a change sets the mtime and
// ctime of what it changes, and utimens sets them too, so that make and rsync see edits.
// Kinds of file the format cannot hold (symlinks, devices, FIFOs, sockets) get EPERM.
#include "mountfs.h"

#include "errmap.h"
#include "ochreformat.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <syslog.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ochre {

namespace {

static_assert(FUSE_ROOT_ID == vol::VOL_ROOT, "node ids are inode numbers");

// What the mount keeps about an inode beyond the volume: the generation that tells the kernel
// a reused inode number from the file it named before, and the times.
struct Node {
    uint64_t generation = 0;
    struct timespec atime = {};
    struct timespec mtime = {};
    struct timespec ctime = {};
};

// A directory's entries as they were at the first readdir of an open, so that the offsets
// of later calls name the same entries.
struct DirListing {
    bool loaded = false;
    std::vector<vol::DirEntry> entries;
};

struct MountState {
    // Shared by reads and lookups, exclusive for changes: the library's calls that change
    // nothing may run side by side, a change runs alone.
    std::shared_mutex lock;
    vol::VolumeHandle vol;
    RunDev *dev = nullptr; // the volume's device
    MountConfig cfg;
    struct fuse_session *se = nullptr;
    struct timespec start = {};
    // Inodes made or changed while mounted, under lock; the others have generation 0 and the
    // mount's start as every time. At most one per inode of the volume.
    std::unordered_map<uint32_t, Node> nodes;
    uint64_t lastgen = 0;
    // The kernel's lookup count of each inode it holds (every entry replied adds one, its
    // forgets take them back), and the files among them whose last entry is gone: the library
    // keeps those until the kernel forgets them, which it does at their last close. Under
    // countlock.
    std::mutex countlock;
    std::unordered_map<uint32_t, uint64_t> known;
    std::unordered_set<uint32_t> unlinked;
    bool noopen = false; // the kernel opens files without asking
    // The listings of open directories, owned here: the kernel need not release every open
    // before the session ends. Under listlock.
    std::mutex listlock;
    std::unordered_map<DirListing *, std::unique_ptr<DirListing>> listings;
};

MountState M;

using ReadGuard = std::shared_lock<std::shared_mutex>;
using ChangeGuard = std::unique_lock<std::shared_mutex>;

// Under the exclusive lock, at the end of a change: its last writes reach the image before
// the reply, whether the change succeeded or not (what it wrote stays in order).
vol::Status settled(const vol::Status &s) {
    vol::Status d = M.dev != nullptr ? M.dev->drain() : vol::Status{};
    return s.ok() ? d : s;
}

struct timespec now() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// The negative errno for a library status, logging codes a user's tool cannot explain.
int mountfs_errno(const vol::Status &st, const char *op) {
    bool unexpected = false;
    int rc = errmap_tofuse(st.error, &unexpected);
    if (unexpected) {
        mountfs_log("%s: %s", op, st.message.c_str());
    }
    return -rc;
}

void reply_status(fuse_req_t req, const vol::Status &st, const char *op) {
    fuse_reply_err(req, st.ok() ? 0 : mountfs_errno(st, op));
}

// The inode a node id names; the kernel only uses ids this mount gave it.
bool inodeof(fuse_ino_t id, uint32_t *ino) {
    *ino = static_cast<uint32_t>(id);
    return id != 0 && id <= UINT32_MAX;
}

// Under lock, changed or not.
Node *findnode(uint32_t ino) {
    auto it = M.nodes.find(ino);
    return it == M.nodes.end() ? nullptr : &it->second;
}

// Under the exclusive lock: the node of ino, made with the mount's start times if new.
Node &nodeof(uint32_t ino) {
    auto [it, added] = M.nodes.try_emplace(ino);
    if (added) {
        it->second.atime = it->second.mtime = it->second.ctime = M.start;
    }
    return it->second;
}

// A new inode: a generation no earlier file of that number had, every time now.
void madenode(uint32_t ino) {
    Node &n = M.nodes[ino];
    n.generation = ++M.lastgen;
    n.atime = n.mtime = n.ctime = now();
}

void changed(uint32_t ino, bool contents) {
    Node &n = nodeof(ino);
    n.ctime = now();
    if (contents) {
        n.mtime = n.ctime;
    }
}

void fillattr(const vol::Stat &vs, struct stat *st) {
    memset(st, 0, sizeof *st);
    bool dir = vs.type == vol::Type::Dir;
    st->st_ino = vs.ino;
    st->st_mode = dir ? (S_IFDIR | M.cfg.dirmode) : (S_IFREG | M.cfg.filemode);
    st->st_nlink = vs.links;
    st->st_size = vs.size;
    st->st_blocks = vs.blocks;
    st->st_blksize = 4096;
    st->st_uid = M.cfg.uid;
    st->st_gid = M.cfg.gid;
    const Node *n = findnode(vs.ino);
    st->st_atim = n != nullptr ? n->atime : M.start;
    st->st_mtim = n != nullptr ? n->mtime : M.start;
    st->st_ctim = n != nullptr ? n->ctime : M.start;
}

void fillentry(const vol::Stat &vs, struct fuse_entry_param *e) {
    memset(e, 0, sizeof *e);
    e->ino = vs.ino;
    const Node *n = findnode(vs.ino);
    e->generation = n != nullptr ? n->generation : 0;
    fillattr(vs, &e->attr);
    e->attr_timeout = M.cfg.attr_timeout;
    e->entry_timeout = M.cfg.entry_timeout;
}

bool refuse_readonly(fuse_req_t req) {
    if (M.cfg.readonly) {
        fuse_reply_err(req, EROFS);
    }
    return M.cfg.readonly;
}

// Whether the library should keep file ino past its last entry: it does while the kernel
// holds the inode (an open file, a mapping, a running program), and frees it when the kernel
// forgets it. Called by the library under the exclusive lock.
bool keepknown(uint32_t ino) {
    std::lock_guard<std::mutex> g(M.countlock);
    if (M.known.count(ino) == 0) {
        return false;
    }
    M.unlinked.insert(ino);
    return true;
}

// One more lookup of ino by the kernel: counted before the reply goes, since the kernel may
// forget it as soon as it has the reply.
void looked(uint32_t ino) {
    std::lock_guard<std::mutex> g(M.countlock);
    M.known[ino]++;
}

// The kernel forgets n lookups of ino; the last forget frees a file that has no entry left.
void forgot(uint32_t ino, uint64_t n) {
    bool unlinked = false;
    {
        std::lock_guard<std::mutex> g(M.countlock);
        auto it = M.known.find(ino);
        if (it == M.known.end()) {
            return;
        }
        it->second -= std::min(n, it->second);
        if (it->second == 0) {
            M.known.erase(it);
            unlinked = M.unlinked.erase(ino) != 0;
        }
    }
    if (unlinked) {
        ChangeGuard g(M.lock);
        vol::Status s = settled(vol::vol_freeunlinked(*M.vol, ino));
        M.nodes.erase(ino);
        if (!s.ok()) {
            mountfs_log("freeing removed file inode %u: %s", ino, s.message.c_str());
        }
    }
}

// Replies with an entry counted (looked) under the lock that found it, so that no change can
// free the inode in between; a reply the kernel no longer waits for (the call was
// interrupted) takes the count back.
void reply_entry(fuse_req_t req, const struct fuse_entry_param &e) {
    if (fuse_reply_entry(req, &e) != 0) {
        forgot(static_cast<uint32_t>(e.ino), 1);
    }
}

// Under the exclusive lock, after a change removed an entry of victim that was its last name
// (stat taken before the change): its node goes with it unless the library kept the file open.
void entrygone(const vol::Stat &before) {
    bool last = before.type == vol::Type::Dir || before.links <= 1;
    bool kept = false;
    if (last) {
        std::lock_guard<std::mutex> g(M.countlock);
        kept = M.unlinked.count(before.ino) != 0;
    }
    if (last && !kept) {
        M.nodes.erase(before.ino);
    } else {
        changed(before.ino, false);
    }
}

// ---- operations

void mountfs_init(void *, struct fuse_conn_info *conn) {
    // Writes go through to the volume before the call returns, so that a write the volume
    // refuses (EFBIG, ENOSPC) fails in the caller's write() and changes nothing; a writeback
    // cache would report it only at close or fsync, if at all.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // open(O_TRUNC) comes as a truncate of its own, which is where sizes are changed.
    conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
    // Only this mount changes the volume and the kernel sees every change: a new mtime is no
    // reason to drop cached pages.
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    conn->time_gran = 1;
    // Files need no open of their own (nothing is kept per open), which spares a request at
    // every open and close; directories still have one, for their listings.
    M.noopen = (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
}

void mountfs_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    uint32_t dir = 0, ino = 0;
    if (!inodeof(parent, &dir)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct fuse_entry_param e;
    vol::Status s;
    {
        ReadGuard g(M.lock);
        vol::Stat vs;
        s = vol::vol_lookupat(*M.vol, dir, name, &ino);
        if (s.ok()) {
            s = vol::vol_stat(*M.vol, ino, &vs);
        }
        if (s.ok()) {
            fillentry(vs, &e);
            looked(ino);
        }
    }
    if (s.error == ENOENT) {
        // A name that is not there is cached too: the kernel drops it when it makes the name.
        memset(&e, 0, sizeof e);
        e.entry_timeout = M.cfg.entry_timeout;
        fuse_reply_entry(req, &e);
    } else if (!s.ok()) {
        fuse_reply_err(req, mountfs_errno(s, "lookup"));
    } else {
        reply_entry(req, e);
    }
}

void mountfs_forget(fuse_req_t req, fuse_ino_t id, uint64_t nlookup) {
    uint32_t ino = 0;
    if (inodeof(id, &ino)) {
        forgot(ino, nlookup);
    }
    fuse_reply_none(req);
}

void mountfs_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data *forgets) {
    for (size_t i = 0; i < count; i++) {
        uint32_t ino = 0;
        if (inodeof(forgets[i].ino, &ino)) {
            forgot(ino, forgets[i].nlookup);
        }
    }
    fuse_reply_none(req);
}

void mountfs_getattr(fuse_req_t req, fuse_ino_t id, struct fuse_file_info *) {
    uint32_t ino = 0;
    if (!inodeof(id, &ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    vol::Status s;
    {
        ReadGuard g(M.lock);
        vol::Stat vs;
        s = vol::vol_stat(*M.vol, ino, &vs);
        if (s.ok()) {
            fillattr(vs, &st);
        }
    }
    if (!s.ok()) {
        fuse_reply_err(req, mountfs_errno(s, "getattr"));
        return;
    }
    fuse_reply_attr(req, &st, M.cfg.attr_timeout);
}

void mountfs_setattr(fuse_req_t req, fuse_ino_t id, struct stat *attr, int to_set,
                     struct fuse_file_info *) {
    uint32_t ino = 0;
    if (!inodeof(id, &ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (refuse_readonly(req)) {
        return;
    }
    if ((to_set & FUSE_SET_ATTR_SIZE) && attr->st_size < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    struct stat st;
    vol::Status s;
    {
        ChangeGuard g(M.lock);
        vol::Stat vs;
        s = vol::vol_stat(*M.vol, ino, &vs);
        if (s.ok() && (to_set & FUSE_SET_ATTR_SIZE)) {
            s = vol::vol_truncate(*M.vol, ino, static_cast<uint64_t>(attr->st_size));
            if (s.ok()) {
                changed(ino, true);
                s = vol::vol_stat(*M.vol, ino, &vs);
            }
        }
        if (s.ok()) {
            // Owners and modes are the mount's; times are kept in memory.
            Node &n = nodeof(ino);
            struct timespec t = now();
            if (to_set & FUSE_SET_ATTR_ATIME) {
                n.atime = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? t : attr->st_atim;
            }
            if (to_set & FUSE_SET_ATTR_MTIME) {
                n.mtime = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? t : attr->st_mtim;
            }
            n.ctime = t;
            fillattr(vs, &st);
        }
        s = settled(s);
    }
    if (!s.ok()) {
        fuse_reply_err(req, mountfs_errno(s, "setattr"));
        return;
    }
    fuse_reply_attr(req, &st, M.cfg.attr_timeout);
}

// A new file or directory named name in parent; *e describes it for the reply.
vol::Status makeentry(fuse_ino_t parent, const char *name, bool isdir, struct fuse_entry_param *e,
                      const char *op) {
    uint32_t dir = 0, ino = 0;
    if (!inodeof(parent, &dir)) {
        return {ENOENT, std::string(op) + ": no such directory"};
    }
    ChangeGuard g(M.lock);
    vol::Status s = isdir ? vol::vol_mkdir(*M.vol, dir, name, &ino)
                          : vol::vol_create(*M.vol, dir, name, nullptr, 0, &ino);
    vol::Stat vs;
    if (s.ok()) {
        madenode(ino);
        changed(dir, true);
        s = vol::vol_stat(*M.vol, ino, &vs);
    }
    s = settled(s);
    if (s.ok()) {
        fillentry(vs, e);
        looked(ino);
    }
    return s;
}

// The new regular file of a create or mknod; false when the reply (an error) is sent.
bool newfile(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, const char *what,
             struct fuse_entry_param *e) {
    if (!S_ISREG(mode)) {
        fuse_reply_err(req, EPERM);
        return false;
    }
    if (refuse_readonly(req)) {
        return false;
    }
    vol::Status s = makeentry(parent, name, false, e, what);
    if (!s.ok()) {
        fuse_reply_err(req, mountfs_errno(s, what));
        return false;
    }
    return true;
}

void mountfs_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode,
                    struct fuse_file_info *fi) {
    struct fuse_entry_param e;
    if (!newfile(req, parent, name, mode, "create", &e)) {
        return;
    }
    auto ino = static_cast<uint32_t>(e.ino);
    fi->keep_cache = !M.cfg.directio;
    fi->direct_io = M.cfg.directio;
    if (fuse_reply_create(req, &e, fi) != 0) {
        forgot(ino, 1);
    }
}

void mountfs_mknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t) {
    struct fuse_entry_param e;
    if (newfile(req, parent, name, mode, "mknod", &e)) {
        reply_entry(req, e);
    }
}

void mountfs_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t) {
    if (refuse_readonly(req)) {
        return;
    }
    struct fuse_entry_param e;
    vol::Status s = makeentry(parent, name, true, &e, "mkdir");
    if (!s.ok()) {
        fuse_reply_err(req, mountfs_errno(s, "mkdir"));
        return;
    }
    reply_entry(req, e);
}

void mountfs_symlink(fuse_req_t req, const char *, fuse_ino_t, const char *) {
    fuse_reply_err(req, EPERM);
}

// Removes name from parent: a file (unlink) or an empty directory (rmdir).
void removeentry(fuse_req_t req, fuse_ino_t parent, const char *name, bool isdir) {
    const char *op = isdir ? "rmdir" : "unlink";
    uint32_t dir = 0, ino = 0;
    if (!inodeof(parent, &dir)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (refuse_readonly(req)) {
        return;
    }
    ChangeGuard g(M.lock);
    vol::Stat before;
    vol::Status s = vol::vol_lookupat(*M.vol, dir, name, &ino);
    if (s.ok()) {
        s = vol::vol_stat(*M.vol, ino, &before);
    }
    if (s.ok()) {
        s = isdir ? vol::vol_rmdir(*M.vol, dir, name) : vol::vol_unlink(*M.vol, dir, name);
    }
    if (s.ok()) {
        changed(dir, true);
        entrygone(before);
    }
    s = settled(s);
    g.unlock();
    reply_status(req, s, op);
}

void mountfs_unlink(fuse_req_t req, fuse_ino_t parent, const char *name) {
    removeentry(req, parent, name, false);
}

void mountfs_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name) {
    removeentry(req, parent, name, true);
}

void mountfs_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent,
                    const char *newname, unsigned int flags) {
    uint32_t fromdir = 0, todir = 0;
    if (!inodeof(parent, &fromdir) || !inodeof(newparent, &todir)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // The library moves one entry at a time, in an order where a crash loses nothing that was
    // there before; two entries swapped in two writes could lose one of them.
    if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    if (refuse_readonly(req)) {
        return;
    }
    ChangeGuard g(M.lock);
    uint32_t src = 0, dst = 0;
    vol::Stat target;
    vol::Status s = vol::vol_lookupat(*M.vol, fromdir, name, &src);
    bool replaces = false;
    if (s.ok()) {
        vol::Status t = vol::vol_lookupat(*M.vol, todir, newname, &dst);
        replaces = t.ok() && dst != src;
        if (t.ok() && (flags & RENAME_NOREPLACE)) {
            s = {EEXIST, std::string(newname) + ": exists"};
        } else if (replaces) {
            s = vol::vol_stat(*M.vol, dst, &target);
        }
    }
    if (s.ok()) {
        s = vol::vol_rename(*M.vol, fromdir, name, todir, newname);
    }
    if (s.ok()) {
        changed(fromdir, true);
        changed(todir, true);
        changed(src, false);
        if (replaces) {
            entrygone(target);
        }
    }
    s = settled(s);
    g.unlock();
    reply_status(req, s, "rename");
}

void mountfs_link(fuse_req_t req, fuse_ino_t id, fuse_ino_t newparent, const char *newname) {
    uint32_t ino = 0, dir = 0;
    if (!inodeof(id, &ino) || !inodeof(newparent, &dir)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (refuse_readonly(req)) {
        return;
    }
    struct fuse_entry_param e;
    vol::Status s;
    {
        ChangeGuard g(M.lock);
        s = settled(vol::vol_link(*M.vol, ino, dir, newname));
        vol::Stat vs;
        if (s.ok()) {
            changed(ino, false);
            changed(dir, true);
            s = vol::vol_stat(*M.vol, ino, &vs);
        }
        if (s.ok()) {
            fillentry(vs, &e);
            looked(ino);
        }
    }
    if (!s.ok()) {
        fuse_reply_err(req, mountfs_errno(s, "link"));
        return;
    }
    reply_entry(req, e);
}

void mountfs_open(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY && refuse_readonly(req)) {
        return;
    }
    if (M.noopen && !M.cfg.directio) {
        // This and every later open succeed in the kernel, which keeps cached pages.
        fuse_reply_err(req, ENOSYS);
        return;
    }
    // Every change passes through the kernel, so what it cached at an earlier open is right.
    fi->keep_cache = !M.cfg.directio;
    fi->direct_io = M.cfg.directio;
    fuse_reply_open(req, fi);
}

void mountfs_read(fuse_req_t req, fuse_ino_t id, size_t size, off_t off, struct fuse_file_info *) {
    uint32_t ino = 0;
    if (!inodeof(id, &ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (off < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    // Nothing lies past the largest file the format holds.
    size_t len = off >= vol::VOL_MAXFILE
                     ? 0
                     : std::min<size_t>(size, vol::VOL_MAXFILE - static_cast<uint64_t>(off));
    thread_local std::vector<char> buf;
    buf.resize(len);
    size_t got = 0;
    vol::Status s;
    {
        ReadGuard g(M.lock);
        s = vol::vol_read(*M.vol, ino, static_cast<uint64_t>(off), buf.data(), len, &got);
    }
    if (!s.ok()) {
        fuse_reply_err(req, mountfs_errno(s, "read"));
        return;
    }
    fuse_reply_buf(req, buf.data(), got);
}

void mountfs_write(fuse_req_t req, fuse_ino_t id, const char *data, size_t size, off_t off,
                   struct fuse_file_info *fi) {
    uint32_t ino = 0;
    if (!inodeof(id, &ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (refuse_readonly(req)) {
        return;
    }
    if (off < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    // A write that crosses the largest size writes up to it and reports the shorter count, as
    // a file size limit does; one that starts there gets EFBIG.
    auto start = static_cast<uint64_t>(off);
    size_t len =
        start >= vol::VOL_MAXFILE ? size : std::min<size_t>(size, vol::VOL_MAXFILE - start);
    vol::Status s;
    {
        ChangeGuard g(M.lock);
        s = settled(vol::vol_write(*M.vol, ino, start, data, len));
        if (s.ok()) {
            changed(ino, true);
        }
    }
    if (!s.ok()) {
        fuse_reply_err(req, mountfs_errno(s, "write"));
        return;
    }
    fuse_reply_write(req, len);
    // A write of a mapped file's pages comes after the kernel's own view of its attributes:
    // tell it the times changed. Only attributes (offset -1), so no page waits on this. The
    // kernel may have dropped the inode meanwhile (ENOENT), which leaves nothing to tell.
    if (fi->writepage && M.se != nullptr) {
        fuse_lowlevel_notify_inval_inode(M.se, id, -1, 0);
    }
}

void mountfs_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info *) {
    fuse_reply_err(req, 0); // nothing is kept per open
}

void mountfs_fsync(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info *) {
    vol::Status s;
    {
        ReadGuard g(M.lock);
        s = vol::vol_flush(*M.vol);
    }
    reply_status(req, s, "fsync");
}

void dropdir(DirListing *listing) {
    std::lock_guard<std::mutex> g(M.listlock);
    M.listings.erase(listing);
}

void mountfs_opendir(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi) {
    // Made here: what readdir sets in its own copy of fi is not kept.
    std::unique_ptr<DirListing> made(new (std::nothrow) DirListing);
    DirListing *listing = made.get();
    if (listing == nullptr) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    try {
        std::lock_guard<std::mutex> g(M.listlock);
        M.listings.emplace(listing, std::move(made));
    } catch (const std::bad_alloc &) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    fi->fh = reinterpret_cast<uint64_t>(listing);
    // The kernel drops its copy of a listing when it changes the directory.
    fi->cache_readdir = !M.cfg.directio;
    fi->keep_cache = !M.cfg.directio;
    if (fuse_reply_open(req, fi) != 0) {
        dropdir(listing); // no releasedir comes for an open the kernel did not get
    }
}

bool dotname(const std::string &name) {
    return name == "." || name == "..";
}

void listdir(fuse_req_t req, fuse_ino_t id, size_t size, off_t off, struct fuse_file_info *fi,
             bool plus) {
    uint32_t dir = 0;
    if (!inodeof(id, &dir)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    auto *listing = reinterpret_cast<DirListing *>(fi->fh);
    if (listing == nullptr) {
        fuse_reply_err(req, EBADF);
        return;
    }
    if (!listing->loaded || off == 0) {
        vol::Status s;
        {
            ReadGuard g(M.lock);
            s = vol::vol_readdir(*M.vol, dir, &listing->entries);
        }
        if (!s.ok()) {
            listing->loaded = false;
            fuse_reply_err(req, mountfs_errno(s, "readdir"));
            return;
        }
        listing->loaded = true;
    }
    // The kernel asks for a page or a few at a time; a directory holds at most 1,144 entries.
    size = std::min<size_t>(size, 1 << 20);
    std::vector<char> buf(size);
    size_t used = 0;
    size_t first = off < 0 ? listing->entries.size()
                           : std::min<size_t>(static_cast<size_t>(off), listing->entries.size());
    std::vector<struct fuse_entry_param> plusentries;
    if (plus) {
        // Attributes for as many entries as can fit (each takes more than 152 bytes): what
        // does not fit is asked for again.
        size_t upto = std::min(listing->entries.size(), first + size / 152 + 1);
        plusentries.resize(upto - first);
        vol::Status s;
        {
            ReadGuard g(M.lock);
            vol::Stat vs;
            for (size_t i = first; i < upto && s.ok(); i++) {
                s = vol::vol_stat(*M.vol, listing->entries[i].ino, &vs);
                fillentry(vs, &plusentries[i - first]);
            }
            // The kernel takes a lookup of every entry given with its attributes but "." and
            // "..": counted here, and given back below for those that do not fit.
            for (size_t i = first; i < upto && s.ok(); i++) {
                if (!dotname(listing->entries[i].name)) {
                    looked(listing->entries[i].ino);
                }
            }
        }
        if (!s.ok()) {
            fuse_reply_err(req, mountfs_errno(s, "readdir"));
            return;
        }
    }
    size_t sent = first;
    for (size_t i = first; i < listing->entries.size(); i++) {
        const char *name = listing->entries[i].name.c_str();
        size_t room = size - used;
        size_t need;
        auto next = static_cast<off_t>(i + 1);
        if (plus) {
            if (i - first >= plusentries.size()) {
                break;
            }
            need = fuse_add_direntry_plus(req, buf.data() + used, room, name,
                                          &plusentries[i - first], next);
        } else {
            struct stat st;
            memset(&st, 0, sizeof st);
            st.st_ino = listing->entries[i].ino;
            need = fuse_add_direntry(req, buf.data() + used, room, name, &st, next);
        }
        if (need > room) {
            break;
        }
        used += need;
        sent = i + 1;
    }
    bool failed = fuse_reply_buf(req, buf.data(), used) != 0;
    for (size_t i = failed ? first : sent; i < first + plusentries.size(); i++) {
        if (!dotname(listing->entries[i].name)) {
            forgot(listing->entries[i].ino, 1);
        }
    }
}

void mountfs_readdir(fuse_req_t req, fuse_ino_t id, size_t size, off_t off,
                     struct fuse_file_info *fi) {
    listdir(req, id, size, off, fi, false);
}

void mountfs_readdirplus(fuse_req_t req, fuse_ino_t id, size_t size, off_t off,
                         struct fuse_file_info *fi) {
    listdir(req, id, size, off, fi, true);
}

void mountfs_releasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi) {
    dropdir(reinterpret_cast<DirListing *>(fi->fh));
    fuse_reply_err(req, 0);
}

void mountfs_statfs(fuse_req_t req, fuse_ino_t) {
    vol::StatFs fs;
    {
        ReadGuard g(M.lock);
        fs = vol::vol_statfs(*M.vol);
    }
    struct statvfs sv;
    memset(&sv, 0, sizeof sv);
    sv.f_bsize = OCHRE_BLOCKSIZE;
    sv.f_frsize = OCHRE_BLOCKSIZE;
    sv.f_blocks = fs.nblocks;
    sv.f_bfree = fs.free;
    sv.f_bavail = fs.free;
    // Every inode takes a block of its own, so inodes are as plentiful as free blocks.
    sv.f_files = fs.nblocks;
    sv.f_ffree = fs.free;
    sv.f_favail = fs.free;
    sv.f_namemax = vol::VOL_MAXNAME;
    fuse_reply_statfs(req, &sv);
}

const struct fuse_lowlevel_ops mountfs_ops = [] {
    struct fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.init = mountfs_init;
    ops.lookup = mountfs_lookup;
    ops.forget = mountfs_forget;
    ops.forget_multi = mountfs_forget_multi;
    ops.getattr = mountfs_getattr;
    ops.setattr = mountfs_setattr;
    ops.mknod = mountfs_mknod;
    ops.mkdir = mountfs_mkdir;
    ops.symlink = mountfs_symlink;
    ops.unlink = mountfs_unlink;
    ops.rmdir = mountfs_rmdir;
    ops.rename = mountfs_rename;
    ops.link = mountfs_link;
    ops.create = mountfs_create;
    ops.open = mountfs_open;
    ops.read = mountfs_read;
    ops.write = mountfs_write;
    ops.release = mountfs_release;
    ops.fsync = mountfs_fsync;
    ops.opendir = mountfs_opendir;
    ops.readdir = mountfs_readdir;
    ops.readdirplus = mountfs_readdirplus;
    ops.releasedir = mountfs_releasedir;
    ops.fsyncdir = mountfs_fsync;
    ops.statfs = mountfs_statfs;
    return ops;
}();

} // namespace

void mountfs_start(vol::VolumeHandle vol, const MountConfig &cfg, struct fuse_session *se,
                   RunDev *dev) {
    ChangeGuard g(M.lock);
    M.vol = std::move(vol);
    M.dev = dev;
    M.cfg = cfg;
    M.se = se;
    M.start = now();
    if (!cfg.readonly) {
        vol::vol_keepunlinked(*M.vol, keepknown);
    }
}

vol::Status mountfs_stop(vol::VolumeHandle *vol) {
    ChangeGuard g(M.lock);
    vol::Status first;
    if (!M.vol) {
        return first;
    }
    std::lock_guard<std::mutex> o(M.countlock);
    for (uint32_t ino : M.unlinked) {
        vol::Status s = settled(vol::vol_freeunlinked(*M.vol, ino));
        if (!s.ok() && first.ok()) {
            first = s;
        }
    }
    M.unlinked.clear();
    M.known.clear();
    {
        std::lock_guard<std::mutex> l(M.listlock);
        M.listings.clear();
    }
    vol::vol_keepunlinked(*M.vol, {});
    *vol = std::move(M.vol);
    M.se = nullptr;
    M.dev = nullptr;
    return first;
}

const struct fuse_lowlevel_ops *mountfs_operations() {
    return &mountfs_ops;
}

void mountfs_log(const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "ochremount: %s\n", line);
    if (!M.cfg.foreground) {
        syslog(LOG_ERR, "%s", line);
    }
}

} // namespace ochre
