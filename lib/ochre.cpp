// The C interface: handles and messages over the volume library, whose calls do the work.
#include "precheck.h"
#include "report.h"
#include "volume.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Only the declarations of the C interface are exported; everything linked under it is hidden.
#pragma GCC visibility push(default)
#include "ochre/ochre.h"
#pragma GCC visibility pop

using ochre::BlockDev;
using ochre::DevAccess;
using ochre::Status;
namespace vol = ochre::vol;

// What a C caller holds between open and close: it owns the volume, and msg is the text
// ochre_errmsg points into. A successful call leaves msg alone, so the text of an earlier failure
// stays until the next one replaces it or ochre_close deletes the handle.
struct ochre_vol {
    vol::VolumeHandle v;
    std::string msg;
};

namespace {

// Compiled callers depend on these sizes: 4 * 4 + 8 + 10 * 4 = 64 bytes and 6 * 4 + 32 + 8 * 4 =
// 88. A new field has to take its bytes from a reserved one, or the build stops here.
static_assert(sizeof(struct ochre_stat) == 64 && sizeof(struct ochre_statfs) == 88);
// The C header repeats the library's limits as plain numbers; if either side changes alone, the
// build fails.
static_assert(OCHRE_ROOT == vol::VOL_ROOT && OCHRE_NAME_MAX == vol::VOL_MAXNAME &&
              OCHRE_LABEL_MAX == vol::VOL_MAXLABEL && OCHRE_FILE_MAX == vol::VOL_MAXFILE &&
              OCHRE_BLOCK_SIZE == ochre::BLOCKDEV_BLOCKSIZE);
// ochre_stat casts the library's type straight to the C field, so the numbers must agree.
static_assert(OCHRE_FILE == static_cast<int>(vol::Type::File) &&
              OCHRE_DIR == static_cast<int>(vol::Type::Dir));
// ochre_check hands the checker's exit status to the caller untranslated, which works while these
// pairs are equal.
static_assert(OCHRE_CHECK_CLEAN == EXIT_CLEAN && OCHRE_CHECK_REPAIRED == EXIT_RECOV &&
              OCHRE_CHECK_LEFT == EXIT_UNRECOV && OCHRE_CHECK_STOPPED == EXIT_FATAL);

// The message of a call that failed without a handle to keep it.
thread_local std::string threadmsg;

// Stores the message on the handle, or per thread when there is none. An error of 0 becomes EIO,
// because returning 0 would tell the caller that the failed call succeeded.
int failed(ochre_vol *h, int error, std::string msg) {
    (h != nullptr ? h->msg : threadmsg) = std::move(msg);
    return error != 0 ? error : EIO;
}

// Turns a library Status into the C result; success touches no message.
int done(ochre_vol *h, Status st) {
    return st.ok() ? 0 : failed(h, st.error, std::move(st.message));
}

// Runs a call's body; nothing thrown below may cross into a C caller.
template <typename F>
int guarded(ochre_vol *h, const char *call, F body) {
    // std::bad_alloc derives from std::exception, so its handler has to come first for a lack of
    // memory to give ENOMEM instead of EIO.
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return failed(h, ENOMEM, std::string(call) + ": out of memory");
    } catch (const std::exception &e) {
        return failed(h, EIO, std::string(call) + ": " + e.what());
    }
}

int nullarg(ochre_vol *h, const char *call) {
    return failed(h, EINVAL, std::string(call) + ": a required argument is NULL");
}

// The calls on an open volume: a NULL handle or name is refused before the volume is reached.
template <typename F>
int onvol(ochre_vol *h, const char *call, bool argsok, F body) {
    // Tested before argsok, since without a handle the message has to go to the thread's copy.
    if (h == nullptr) {
        return nullarg(nullptr, call);
    }
    if (!argsok) {
        return nullarg(h, call);
    }
    // The body returns a Status, done turns it into an errno value and keeps its message on h, and
    // guarded does the same for an exception.
    return guarded(h, call, [&] { return done(h, body(*h->v)); });
}

// The caller owns the new handle until ochre_close. If new throws, *out is not assigned and keeps
// the null its caller stored at entry.
int newhandle(vol::VolumeHandle v, ochre_vol **out) {
    *out = new ochre_vol{std::move(v), {}};
    return 0;
}

// A change to a damaged volume can hand a file's block or inode to another, so a volume is
// opened for writing only when the checker finds nothing to repair.
Status checkedclean(BlockDev &dev, const char *path) {
    std::string why;
    // Clean is the one verdict that lets the open go on; Failed leaves the switch for the refusal
    // at the end, so a check that could not run counts against the volume.
    switch (ochre::precheck_run(dev, &why)) {
    case ochre::PrecheckVerdict::Clean:
        return {};
    case ochre::PrecheckVerdict::Damaged:
        return {EUCLEAN, std::string(path) +
                             ": the volume has problems, so it was not opened for writing; run "
                             "fsck.ochre on it first (OCHRE_FORCE opens it anyway, at the risk "
                             "of losing files)"};
    case ochre::PrecheckVerdict::Failed:
        break;
    }
    // Same errno as for a damaged volume: the message, with the checker's reason in why, tells the
    // two apart.
    return {EUCLEAN, std::string(path) + ": cannot check the volume before changing it (" + why +
                         "), so it was not opened for writing; run fsck.ochre on it first "
                         "(OCHRE_FORCE skips the check)"};
}

} // namespace

extern "C" {

const char *ochre_errmsg(const ochre_vol *h) {
    return (h != nullptr ? h->msg : threadmsg).c_str();
}

int ochre_format(const char *path, uint32_t nblocks, const char *label, ochre_vol **out) {
    // Cleared before the first test, so that each early return leaves the caller a null handle.
    if (out != nullptr) {
        *out = nullptr;
    }
    if (path == nullptr) {
        return nullarg(nullptr, "ochre_format");
    }
    return guarded(nullptr, "ochre_format", [&] {
        vol::FormatOptions opt{nblocks, label != nullptr ? label : ""};
        // Refused before the image is made or lengthened.
        Status st = vol::vol_checklabel(opt.label);
        if (!st.ok()) {
            return done(nullptr, std::move(st));
        }
        // A count of 0 passes here because it asks for the whole of an existing image. Testing
        // before stat and open means that a bad count changes nothing on disk.
        if (nblocks != 0 && (nblocks < vol::VOL_MINBLOCKS || nblocks > vol::VOL_MAXBLOCKS)) {
            return failed(nullptr, EINVAL,
                          std::string(path) + ": " + std::to_string(nblocks) +
                              " blocks: a volume has " + std::to_string(vol::VOL_MINBLOCKS) +
                              " to " + std::to_string(vol::VOL_MAXBLOCKS));
        }
        struct stat sb;
        bool exists = stat(path, &sb) == 0;
        // ENOENT means the image is to be created; another stat failure, such as a directory that
        // may not be searched, says nothing about what is there and ends the call.
        if (!exists && errno != ENOENT) {
            // Saved at once, since building the message can change errno.
            int e = errno;
            return failed(nullptr, e, std::string(path) + ": " + strerror(e));
        }
        // Never over what a user may still want: mkfs.ochre without -F refuses the same.
        if (exists && S_ISREG(sb.st_mode) && ochre::blockdev_filehasdata(path, sb)) {
            return failed(nullptr, EEXIST,
                          std::string(path) + ": exists and is not empty; remove it first");
        }
        // With no file to measure, 0 gives no size for the new image.
        if (!exists && nblocks == 0) {
            return failed(nullptr, EINVAL, std::string(path) + ": a new image needs a block count");
        }
        std::unique_ptr<BlockDev> dev;
        // Widened before multiplying: 8,388,608 blocks * 512 is 4,294,967,296 bytes, which would
        // wrap to 0 in 32 bits.
        st = ochre::blockdev_openformat(path, !exists, uint64_t{nblocks} * 512, &dev);
        if (st.ok()) {
            st = ochre::blockdev_wrapfaults(&dev);
        }
        // The data test above covers regular files; anything else that exists is probed through
        // the opened device for an ochre volume. Finding one sets st, so the format below is
        // skipped and the shared failure path replies.
        if (st.ok() && exists && !S_ISREG(sb.st_mode)) {
            bool isvolume = false;
            st = vol::vol_probe(*dev, &isvolume);
            if (st.ok() && isvolume) {
                st = {EEXIST, std::string(path) + ": already holds an ochre volume"};
            }
        }
        vol::VolumeHandle v;
        if (st.ok()) {
            st = vol::vol_format(std::move(dev), opt, &v);
        }
        // Without out nobody else could close the volume, so it is closed here, and a failure to
        // close counts as a failure to format.
        if (st.ok() && out == nullptr) {
            st = vol::vol_close(std::move(v));
        }
        if (!st.ok()) {
            // exists was taken before the open, so an image that was already there is never
            // removed.
            if (!exists) {
                unlink(path); // the image this call made
            }
            return done(nullptr, std::move(st));
        }
        return out != nullptr ? newhandle(std::move(v), out) : 0;
    });
}

int ochre_open(const char *path, int flags, ochre_vol **out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (path == nullptr || out == nullptr) {
        return nullarg(nullptr, "ochre_open");
    }
    // Accepts 0, OCHRE_RDWR (1) and both bits (3). OCHRE_FORCE alone (2) is refused because there
    // is no check to skip when reading, and so is any unknown bit, such as 4.
    if ((flags & ~(OCHRE_RDWR | OCHRE_FORCE)) != 0 ||
        (flags & (OCHRE_RDWR | OCHRE_FORCE)) == OCHRE_FORCE) {
        return failed(nullptr, EINVAL, "ochre_open: invalid flags " + std::to_string(flags));
    }
    bool rw = (flags & OCHRE_RDWR) != 0;
    return guarded(nullptr, "ochre_open", [&] {
        std::unique_ptr<BlockDev> dev;
        Status st =
            ochre::blockdev_open(path, rw ? DevAccess::ReadWrite : DevAccess::ReadOnly, &dev);
        if (st.ok()) {
            st = ochre::blockdev_wrapfaults(&dev);
        }
        if (!st.ok()) {
            return done(nullptr, std::move(st));
        }
        // Stays ok for a read-only or forced open. The verdict is held, not returned at once, so
        // that an error from vol_opendev can take precedence; the check has to run before dev is
        // moved into the volume.
        Status checked;
        if (rw && (flags & OCHRE_FORCE) == 0) {
            checked = checkedclean(*dev, path);
        }
        vol::VolumeHandle v;
        st = vol::vol_opendev(std::move(dev), &v);
        // What the volume library sees wrong says more than a check that could not run.
        if (!st.ok()) {
            return done(nullptr, std::move(st));
        }
        if (!checked.ok()) {
            vol::vol_close(std::move(v)); // read only so far
            return done(nullptr, std::move(checked));
        }
        return newhandle(std::move(v), out);
    });
}

int ochre_close(ochre_vol *h) {
    if (h == nullptr) {
        return 0;
    }
    // The handle is deleted before the volume is closed, so it is gone whatever the close reports;
    // that is why the message goes to the thread's copy.
    vol::VolumeHandle v = std::move(h->v);
    delete h;
    return guarded(nullptr, "ochre_close",
                   [&] { return done(nullptr, vol::vol_close(std::move(v))); });
}

int ochre_lookup(ochre_vol *h, const char *path, uint32_t *ino) {
    return onvol(h, "ochre_lookup", path != nullptr && ino != nullptr,
                 [&](vol::Volume &v) { return vol::vol_lookup(v, path, ino); });
}

int ochre_stat(ochre_vol *h, uint32_t ino, struct ochre_stat *st) {
    return onvol(h, "ochre_stat", st != nullptr, [&](vol::Volume &v) {
        // Filled locally and copied on success, so a failed call leaves the caller's struct as it
        // was.
        vol::Stat s;
        Status r = vol::vol_stat(v, ino, &s);
        if (r.ok()) {
            *st = {};
            st->ino = s.ino;
            st->type = static_cast<uint32_t>(s.type);
            st->links = s.links;
            st->blocks = s.blocks;
            st->size = s.size;
        }
        return r;
    });
}

int ochre_statfs(ochre_vol *h, struct ochre_statfs *st) {
    return onvol(h, "ochre_statfs", st != nullptr, [&](vol::Volume &v) {
        vol::StatFs s = vol::vol_statfs(v);
        *st = {};
        // The zeroing above also ends the label: std::string::copy writes no NUL, and at most 31
        // of the 32 bytes are copied.
        st->nblocks = s.nblocks;
        st->used = s.used;
        st->free = s.free;
        st->block_size = OCHRE_BLOCK_SIZE;
        st->name_max = OCHRE_NAME_MAX;
        // The volume library refuses a volume whose name does not fit.
        s.label.copy(st->label, sizeof st->label - 1);
        return Status{};
    });
}

int ochre_readdir(ochre_vol *h, uint32_t dir, int (*fn)(void *, const char *, uint32_t),
                  void *ctx) {
    // Kept apart from the library's Status, because the value fn returns is the caller's own and
    // need not be an errno.
    int stopped = 0;
    int r = onvol(h, "ochre_readdir", fn != nullptr, [&](vol::Volume &v) {
        // The whole listing is gathered before the first callback, and each name passed to fn
        // points into it. If reading the directory fails, fn is not called at all.
        std::vector<vol::DirEntry> es;
        Status st = vol::vol_readdir(v, dir, &es);
        for (size_t i = 0; st.ok() && i < es.size() && stopped == 0; i++) {
            stopped = fn(ctx, es[i].name.c_str(), es[i].ino);
        }
        return st;
    });
    // A library error comes first. Otherwise, if fn returns 7 at the third entry, the loop ends
    // there and 7 is the result, with no message stored.
    return r != 0 ? r : stopped;
}

int ochre_read(ochre_vol *h, uint32_t ino, uint64_t off, void *buf, size_t len, size_t *got) {
    // A null buf is accepted when len is 0, as there is nothing to store; got is required even
    // then.
    return onvol(h, "ochre_read", got != nullptr && (buf != nullptr || len == 0),
                 [&](vol::Volume &v) {
                     *got = 0;
                     return vol::vol_read(v, ino, off, buf, len, got);
                 });
}

int ochre_create(ochre_vol *h, uint32_t dir, const char *name, uint32_t *ino) {
    return onvol(h, "ochre_create", name != nullptr, [&](vol::Volume &v) {
        uint32_t made = 0;
        // Null contents of length 0 make the file empty. The number goes to a local first, so ino
        // may be null and is left alone on failure.
        Status st = vol::vol_create(v, dir, name, nullptr, 0, &made);
        if (st.ok() && ino != nullptr) {
            *ino = made;
        }
        return st;
    });
}

int ochre_mkdir(ochre_vol *h, uint32_t dir, const char *name, uint32_t *ino) {
    return onvol(h, "ochre_mkdir", name != nullptr, [&](vol::Volume &v) {
        uint32_t made = 0;
        Status st = vol::vol_mkdir(v, dir, name, &made);
        if (st.ok() && ino != nullptr) {
            *ino = made;
        }
        return st;
    });
}

int ochre_write(ochre_vol *h, uint32_t ino, uint64_t off, const void *buf, size_t len) {
    return onvol(h, "ochre_write", buf != nullptr || len == 0,
                 [&](vol::Volume &v) { return vol::vol_write(v, ino, off, buf, len); });
}

int ochre_truncate(ochre_vol *h, uint32_t ino, uint64_t size) {
    // No pointer argument to test, hence the plain true.
    return onvol(h, "ochre_truncate", true,
                 [&](vol::Volume &v) { return vol::vol_truncate(v, ino, size); });
}

int ochre_unlink(ochre_vol *h, uint32_t dir, const char *name) {
    return onvol(h, "ochre_unlink", name != nullptr,
                 [&](vol::Volume &v) { return vol::vol_unlink(v, dir, name); });
}

int ochre_rmdir(ochre_vol *h, uint32_t dir, const char *name) {
    return onvol(h, "ochre_rmdir", name != nullptr,
                 [&](vol::Volume &v) { return vol::vol_rmdir(v, dir, name); });
}

int ochre_rename(ochre_vol *h, uint32_t fromdir, const char *fromname, uint32_t todir,
                 const char *toname) {
    return onvol(h, "ochre_rename", fromname != nullptr && toname != nullptr, [&](vol::Volume &v) {
        return vol::vol_rename(v, fromdir, fromname, todir, toname);
    });
}

int ochre_link(ochre_vol *h, uint32_t ino, uint32_t dir, const char *name) {
    return onvol(h, "ochre_link", name != nullptr,
                 [&](vol::Volume &v) { return vol::vol_link(v, ino, dir, name); });
}

int ochre_setlabel(ochre_vol *h, const char *label) {
    // Null is refused here, unlike in ochre_format, where it means no name; an empty string passes
    // this test.
    return onvol(h, "ochre_setlabel", label != nullptr,
                 [&](vol::Volume &v) { return vol::vol_setlabel(v, label); });
}

int ochre_check(const char *path, int flags, int *status) {
    if (path == nullptr || status == nullptr) {
        return nullarg(nullptr, "ochre_check");
    }
    if ((flags & ~OCHRE_CHECK_DRYRUN) != 0) {
        return failed(nullptr, EINVAL, "ochre_check: invalid flags " + std::to_string(flags));
    }
    bool dryrun = (flags & OCHRE_CHECK_DRYRUN) != 0;
    return guarded(nullptr, "ochre_check", [&] {
        std::unique_ptr<BlockDev> dev;
        // A dry run needs no write access, so it also works on an image that the caller may only
        // read.
        Status st =
            ochre::blockdev_open(path, dryrun ? DevAccess::ReadOnly : DevAccess::ReadWrite, &dev);
        if (st.ok()) {
            st = ochre::blockdev_wrapfaults(&dev);
        }
        if (!st.ok()) {
            return done(nullptr, std::move(st));
        }
        std::string why;
        int code = ochre::precheck_status(*dev, !dryrun, &why);
        // Closed before code is looked at, so both outcomes release the image. The tests below
        // then let a checker that could not run outrank a close error.
        st = dev->close();
        if (code < 0) {
            return failed(nullptr, EIO, std::string(path) + ": " + why);
        }
        // A failed close is reported as an error even after a finished check, and *status stays
        // unset.
        if (!st.ok()) {
            return done(nullptr, std::move(st));
        }
        // The call itself succeeds with 0 here, so the reason is stored directly instead of
        // through failed, which would return an error.
        if (code == EXIT_FATAL) {
            threadmsg = std::string(path) + ": " + why;
        }
        *status = code;
        return 0;
    });
}

} // extern "C"
