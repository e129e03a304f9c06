// FUSE operations over the volume library. The format has no owners, modes or times: files
// show as 0644 and directories as 0755, owned by the user who mounted, with the mount's start
// as every time; chmod, chown and utimens succeed without effect so that copying tools work.
// Kinds of file the format cannot hold (symlinks, devices, FIFOs, sockets) get EPERM.
#include "mountfs.h"

#include "errmap.h"
#include "ochreformat.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <syslog.h>
#include <unistd.h>

namespace ochre {

namespace {

std::mutex mount_lock; // serialises every library call
vol::VolumeHandle mount_vol;
bool mount_readonly = false;
bool mount_foreground = true;
uid_t mount_uid = 0;
gid_t mount_gid = 0;
time_t mount_time = 0;

using Guard = std::lock_guard<std::mutex>;

// The negative errno for a library status, logging codes a user's tool cannot explain.
int mountfs_reply(const vol::Status &st, const char *op) {
    bool unexpected = false;
    int rc = errmap_tofuse(st.error, &unexpected);
    if (unexpected) {
        mountfs_log("%s: %s", op, st.message.c_str());
    }
    return rc;
}

// Splits "/a/b/name" into "/a/b" and "name"; the root has no name.
void mountfs_split(const char *path, std::string_view *parent, std::string_view *name) {
    std::string_view p(path);
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) {
        *parent = "/";
        *name = p;
    } else {
        *parent = slash == 0 ? std::string_view("/") : p.substr(0, slash);
        *name = p.substr(slash + 1);
    }
}

vol::Status mountfs_resolve(const char *path, const struct fuse_file_info *fi, uint32_t *ino) {
    if (fi != nullptr && fi->fh != 0) {
        *ino = static_cast<uint32_t>(fi->fh);
        return {};
    }
    return vol::vol_lookup(*mount_vol, path, ino);
}

// The inode at path and its attributes, for an open that checks what it opens.
vol::Status mountfs_lookupstat(const char *path, uint32_t *ino, vol::Stat *vs) {
    vol::Status s = vol::vol_lookup(*mount_vol, path, ino);
    if (s.ok()) {
        s = vol::vol_stat(*mount_vol, *ino, vs);
    }
    return s;
}

// Directory inode and entry name for an operation that makes or removes the entry at path.
vol::Status mountfs_parent(const char *path, uint32_t *dir, std::string_view *name) {
    std::string_view parent;
    mountfs_split(path, &parent, name);
    if (name->empty()) {
        return {EBUSY, std::string(path) + ": the root has no name"};
    }
    return vol::vol_lookup(*mount_vol, parent, dir);
}

void mountfs_fillstat(const vol::Stat &vs, struct stat *st) {
    memset(st, 0, sizeof *st);
    st->st_ino = vs.ino;
    st->st_mode = vs.type == vol::Type::Dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st->st_nlink = vs.links;
    st->st_size = vs.size;
    st->st_blocks = vs.blocks;
    st->st_blksize = 4096;
    st->st_uid = mount_uid;
    st->st_gid = mount_gid;
    st->st_atime = st->st_mtime = st->st_ctime = mount_time;
}

int mountfs_changing() {
    return mount_readonly ? -EROFS : 0;
}

// An operation that changes the entry at path, in its parent directory, under the lock.
int mountfs_inparent(const char *path, const char *op,
                     vol::Status (*change)(vol::Volume &, uint32_t, std::string_view)) {
    if (int rc = mountfs_changing()) {
        return rc;
    }
    Guard g(mount_lock);
    uint32_t dir = 0;
    std::string_view name;
    vol::Status s = mountfs_parent(path, &dir, &name);
    if (s.ok()) {
        s = change(*mount_vol, dir, name);
    }
    return mountfs_reply(s, op);
}

void *mountfs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    // Our inode numbers show as st_ino, so that tools see hard links as links.
    cfg->use_ino = 1;
    // FUSE's path-based layer gives each name of a hard-linked file its own kernel inode, so
    // a cached link count would go stale on the other names: attributes are always asked.
    cfg->attr_timeout = 0;
    // No page cache: each read and write call reaches the volume as one request (a whole
    // file fits in one), so a write the volume refuses changes nothing, and every name of a
    // hard-linked file and every process see the same bytes. The price: no mmap.
    cfg->direct_io = 1;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    return nullptr;
}

int mountfs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    Guard g(mount_lock);
    uint32_t ino = 0;
    vol::Status s = mountfs_resolve(path, fi, &ino);
    vol::Stat vs;
    if (s.ok()) {
        s = vol::vol_stat(*mount_vol, ino, &vs);
    }
    if (!s.ok()) {
        return mountfs_reply(s, "getattr");
    }
    mountfs_fillstat(vs, st);
    return 0;
}

int mountfs_opendir(const char *path, struct fuse_file_info *fi) {
    Guard g(mount_lock);
    uint32_t ino = 0;
    vol::Stat vs;
    vol::Status s = mountfs_lookupstat(path, &ino, &vs);
    if (!s.ok()) {
        return mountfs_reply(s, "opendir");
    }
    if (vs.type != vol::Type::Dir) {
        return -ENOTDIR;
    }
    fi->fh = ino;
    return 0;
}

int mountfs_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t,
                    struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
    std::vector<vol::DirEntry> entries;
    // With readdirplus each entry carries its attributes, which spares the kernel a lookup
    // per name when a tool lists and then opens or stats everything.
    bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    std::vector<vol::Stat> stats;
    {
        Guard g(mount_lock);
        uint32_t ino = 0;
        vol::Status s = mountfs_resolve(path, fi, &ino);
        if (s.ok()) {
            s = vol::vol_readdir(*mount_vol, ino, &entries);
        }
        if (!s.ok()) {
            return mountfs_reply(s, "readdir");
        }
        if (plus) {
            stats.resize(entries.size());
            for (size_t i = 0; i < entries.size() && plus; i++) {
                plus = vol::vol_stat(*mount_vol, entries[i].ino, &stats[i]).ok();
            }
        }
    }
    // One reply for the whole directory (at most 1,144 entries), so offsets are not needed.
    struct stat st;
    memset(&st, 0, sizeof st);
    for (size_t i = 0; i < entries.size(); i++) {
        if (plus) {
            mountfs_fillstat(stats[i], &st);
        } else {
            st.st_ino = entries[i].ino;
        }
        auto fill = plus ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0);
        if (filler(buf, entries[i].name.c_str(), &st, 0, fill) != 0) {
            return -ENOMEM;
        }
    }
    return 0;
}

int mountfs_open(const char *path, struct fuse_file_info *fi) {
    Guard g(mount_lock);
    uint32_t ino = 0;
    vol::Stat vs;
    vol::Status s = mountfs_lookupstat(path, &ino, &vs);
    if (!s.ok()) {
        return mountfs_reply(s, "open");
    }
    if (vs.type == vol::Type::Dir) {
        return -EISDIR;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY && mount_readonly) {
        return -EROFS;
    }
    fi->fh = ino;
    return 0;
}

int mountfs_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
    if (!S_ISREG(mode)) {
        return -EPERM;
    }
    if (int rc = mountfs_changing()) {
        return rc;
    }
    Guard g(mount_lock);
    uint32_t dir = 0, ino = 0;
    std::string_view name;
    vol::Status s = mountfs_parent(path, &dir, &name);
    if (s.ok()) {
        s = vol::vol_create(*mount_vol, dir, name, nullptr, 0, &ino);
    }
    if (!s.ok()) {
        return mountfs_reply(s, "create");
    }
    fi->fh = ino;
    return 0;
}

int mountfs_mknod(const char *path, mode_t mode, dev_t) {
    if (!S_ISREG(mode)) {
        return -EPERM;
    }
    struct fuse_file_info fi;
    memset(&fi, 0, sizeof fi);
    return mountfs_create(path, mode, &fi);
}

int mountfs_symlink(const char *, const char *) {
    return -EPERM;
}

int mountfs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
    if (off < 0) {
        return -EINVAL;
    }
    Guard g(mount_lock);
    uint32_t ino = 0;
    vol::Status s = mountfs_resolve(path, fi, &ino);
    size_t got = 0;
    if (s.ok()) {
        s = vol::vol_read(*mount_vol, ino, static_cast<uint64_t>(off), buf, size, &got);
    }
    if (!s.ok()) {
        return mountfs_reply(s, "read");
    }
    return static_cast<int>(got);
}

int mountfs_write(const char *path, const char *buf, size_t size, off_t off,
                  struct fuse_file_info *fi) {
    if (off < 0) {
        return -EINVAL;
    }
    if (int rc = mountfs_changing()) {
        return rc;
    }
    Guard g(mount_lock);
    uint32_t ino = 0;
    vol::Status s = mountfs_resolve(path, fi, &ino);
    if (s.ok()) {
        s = vol::vol_write(*mount_vol, ino, static_cast<uint64_t>(off), buf, size);
    }
    if (!s.ok()) {
        return mountfs_reply(s, "write");
    }
    return static_cast<int>(size);
}

int mountfs_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
    if (size < 0) {
        return -EINVAL;
    }
    if (int rc = mountfs_changing()) {
        return rc;
    }
    Guard g(mount_lock);
    uint32_t ino = 0;
    vol::Status s = mountfs_resolve(path, fi, &ino);
    if (s.ok()) {
        s = vol::vol_truncate(*mount_vol, ino, static_cast<uint64_t>(size));
    }
    return mountfs_reply(s, "truncate");
}

int mountfs_mkdir(const char *path, mode_t) {
    return mountfs_inparent(path, "mkdir", [](vol::Volume &v, uint32_t dir, std::string_view name) {
        uint32_t ino = 0;
        return vol::vol_mkdir(v, dir, name, &ino);
    });
}

int mountfs_unlink(const char *path) {
    return mountfs_inparent(path, "unlink", vol::vol_unlink);
}

int mountfs_rmdir(const char *path) {
    return mountfs_inparent(path, "rmdir", vol::vol_rmdir);
}

int mountfs_rename(const char *from, const char *to, unsigned int flags) {
    if (flags & RENAME_EXCHANGE) {
        return -EINVAL; // the library has no atomic exchange of two entries
    }
    if (int rc = mountfs_changing()) {
        return rc;
    }
    Guard g(mount_lock);
    uint32_t fromdir = 0, todir = 0;
    std::string_view fromname, toname;
    vol::Status s = mountfs_parent(from, &fromdir, &fromname);
    if (s.ok()) {
        s = mountfs_parent(to, &todir, &toname);
    }
    if (s.ok() && (flags & RENAME_NOREPLACE)) {
        uint32_t existing = 0;
        if (vol::vol_lookupat(*mount_vol, todir, toname, &existing).ok()) {
            return -EEXIST;
        }
    }
    if (s.ok()) {
        s = vol::vol_rename(*mount_vol, fromdir, fromname, todir, toname);
    }
    return mountfs_reply(s, "rename");
}

int mountfs_link(const char *from, const char *to) {
    if (int rc = mountfs_changing()) {
        return rc;
    }
    Guard g(mount_lock);
    uint32_t ino = 0, dir = 0;
    std::string_view name;
    vol::Status s = vol::vol_lookup(*mount_vol, from, &ino);
    if (s.ok()) {
        s = mountfs_parent(to, &dir, &name);
    }
    if (s.ok()) {
        s = vol::vol_link(*mount_vol, ino, dir, name);
    }
    return mountfs_reply(s, "link");
}

// No owners, modes or times on the volume: the call succeeds on an existing name and
// changes nothing.
int mountfs_noeffect(const char *path, struct fuse_file_info *fi) {
    if (int rc = mountfs_changing()) {
        return rc;
    }
    Guard g(mount_lock);
    uint32_t ino = 0;
    return mountfs_reply(mountfs_resolve(path, fi, &ino), "setattr");
}

int mountfs_chmod(const char *path, mode_t, struct fuse_file_info *fi) {
    return mountfs_noeffect(path, fi);
}

int mountfs_chown(const char *path, uid_t, gid_t, struct fuse_file_info *fi) {
    return mountfs_noeffect(path, fi);
}

int mountfs_utimens(const char *path, const struct timespec[2], struct fuse_file_info *fi) {
    return mountfs_noeffect(path, fi);
}

int mountfs_statfs(const char *, struct statvfs *sv) {
    Guard g(mount_lock);
    vol::StatFs fs = vol::vol_statfs(*mount_vol);
    memset(sv, 0, sizeof *sv);
    sv->f_bsize = OCHRE_BLOCKSIZE;
    sv->f_frsize = OCHRE_BLOCKSIZE;
    sv->f_blocks = fs.nblocks;
    sv->f_bfree = fs.free;
    sv->f_bavail = fs.free;
    // Every inode takes a block of its own, so inodes are as plentiful as free blocks.
    sv->f_files = fs.nblocks;
    sv->f_ffree = fs.free;
    sv->f_favail = fs.free;
    sv->f_namemax = vol::VOL_MAXNAME;
    return 0;
}

int mountfs_fsync(const char *, int, struct fuse_file_info *) {
    Guard g(mount_lock);
    return mountfs_reply(vol::vol_flush(*mount_vol), "fsync");
}

int mountfs_fsyncdir(const char *, int, struct fuse_file_info *) {
    Guard g(mount_lock);
    return mountfs_reply(vol::vol_flush(*mount_vol), "fsync");
}

struct fuse_operations mountfs_ops = [] {
    struct fuse_operations ops;
    memset(&ops, 0, sizeof ops);
    ops.init = mountfs_init;
    ops.getattr = mountfs_getattr;
    ops.opendir = mountfs_opendir;
    ops.readdir = mountfs_readdir;
    ops.open = mountfs_open;
    ops.create = mountfs_create;
    ops.mknod = mountfs_mknod;
    ops.symlink = mountfs_symlink;
    ops.read = mountfs_read;
    ops.write = mountfs_write;
    ops.truncate = mountfs_truncate;
    ops.mkdir = mountfs_mkdir;
    ops.unlink = mountfs_unlink;
    ops.rmdir = mountfs_rmdir;
    ops.rename = mountfs_rename;
    ops.link = mountfs_link;
    ops.chmod = mountfs_chmod;
    ops.chown = mountfs_chown;
    ops.utimens = mountfs_utimens;
    ops.statfs = mountfs_statfs;
    ops.fsync = mountfs_fsync;
    ops.fsyncdir = mountfs_fsyncdir;
    return ops;
}();

} // namespace

void mountfs_start(vol::VolumeHandle vol, bool readonly, bool foreground) {
    Guard g(mount_lock);
    mount_vol = std::move(vol);
    mount_readonly = readonly;
    mount_foreground = foreground;
    mount_uid = getuid();
    mount_gid = getgid();
    mount_time = time(nullptr);
}

vol::VolumeHandle mountfs_stop() {
    Guard g(mount_lock);
    return std::move(mount_vol);
}

const struct fuse_operations *mountfs_operations() {
    return &mountfs_ops;
}

void mountfs_log(const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "ochremount: %s\n", line);
    if (!mount_foreground) {
        syslog(LOG_ERR, "%s", line);
    }
}

} // namespace ochre
