/* libochre: make, read, change and check ochre volumes from C, C++ or any language with a C
 * foreign-function interface.
 *
 * Errors. Every call that returns int returns 0 on success or an errno value: ENOENT,
 * EEXIST, ENOTDIR, EISDIR, ENOTEMPTY, ENOSPC, EFBIG, ENAMETOOLONG, EINVAL, EMLINK, EROFS,
 * EUCLEAN (a damaged volume), EWOULDBLOCK (the image is in use), EIO, or what the system gave.
 * ochre_errmsg(vol) is then one line for a person naming what failed, e.g.
 * "docs/a.txt: No such file or directory".
 *
 * Threads. One ochre_vol is used by one thread at a time: the caller serialises every call on
 * a handle (a mutex around all of them is enough). Different handles share nothing.
 *
 * Checks. ochre_open for writing and ochre_check run the checker in a child process (fork),
 * which ends when its caller does; it prints nothing, and SIGCHLD is set to its default action
 * while the call waits for it.
 *
 * Names are 1 to OCHRE_NAME_MAX bytes without NUL, '/' or ':', not "." or "..". Paths are
 * slash-separated from the root directory.
 */
#ifndef OCHRE_OCHRE_H
#define OCHRE_OCHRE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ochre_vol ochre_vol;

/* The inode number of the root directory. */
#define OCHRE_ROOT 1

/* Limits of the format. */
#define OCHRE_BLOCK_SIZE 512
#define OCHRE_NAME_MAX 59     /* bytes in a name */
#define OCHRE_LABEL_MAX 31    /* bytes in the volume name */
#define OCHRE_FILE_MAX 73216u /* bytes in a file */

/* ochre_open flags: one of OCHRE_RDONLY (a shared lock: other readers may open the image
 * too) and OCHRE_RDWR (an exclusive lock), and OCHRE_FORCE with OCHRE_RDWR. */
#define OCHRE_RDONLY 0x0
#define OCHRE_RDWR 0x1
/* Opens for writing without the check first, at the risk of losing files: a change to a
 * damaged volume can hand a file's block or inode to another. */
#define OCHRE_FORCE 0x2

/* ochre_check flags: OCHRE_CHECK_DRYRUN runs the repair over memory and writes nothing. */
#define OCHRE_CHECK_DRYRUN 0x1

/* ochre_check statuses, the checker's own. */
#define OCHRE_CHECK_CLEAN 0    /* nothing wrong, nothing written */
#define OCHRE_CHECK_REPAIRED 1 /* problems found and repaired (with DRYRUN: would be) */
#define OCHRE_CHECK_LEFT 2     /* at least one problem could not be repaired */
#define OCHRE_CHECK_STOPPED 3  /* the check stopped: e.g. not an ochre volume */

/* ochre_stat.type */
#define OCHRE_FILE 1
#define OCHRE_DIR 2

/* The reserved fields are zero; a later version of the library may fill them, keeping the
 * size and every field before them, so that a program built today keeps working. */
struct ochre_stat {
    uint32_t ino;
    uint32_t type;   /* OCHRE_FILE or OCHRE_DIR */
    uint32_t links;  /* link count as stored */
    uint32_t blocks; /* blocks it holds: inode, indirect block and data blocks */
    uint64_t size;   /* bytes */
    uint32_t reserved[10];
};

struct ochre_statfs {
    uint32_t nblocks;    /* blocks of OCHRE_BLOCK_SIZE bytes in the volume */
    uint32_t used;       /* blocks in use */
    uint32_t free;       /* blocks free */
    uint32_t block_size; /* OCHRE_BLOCK_SIZE */
    uint32_t name_max;   /* OCHRE_NAME_MAX */
    uint32_t reserved1;
    char label[OCHRE_LABEL_MAX + 1]; /* the volume name, NUL-terminated */
    uint32_t reserved[8];
};

/* The message of the last call on vol that failed ("" when none did), valid until the next
 * call on vol. With vol NULL: that of the last call in this thread that failed without a
 * handle to hold it (ochre_format, ochre_open, ochre_close, ochre_check, and a call given a
 * NULL handle), valid until the next such call; after ochre_check's OCHRE_CHECK_STOPPED, why
 * the check stopped. Never NULL. */
const char *ochre_errmsg(const ochre_vol *vol);

/* Makes an empty volume of nblocks blocks named label (NULL: no name) at path and opens it
 * for writing in *vol (NULL: closes it). A missing path is created as an image file of
 * nblocks blocks. An existing image file is used only when it holds no data (empty, or holes
 * only), and a device only when it holds no ochre volume: anything else gives EEXIST and is
 * left as it was (remove the file first). A shorter image file is lengthened, and nblocks 0
 * takes all of it (at most the format's maximum). */
int ochre_format(const char *path, uint32_t nblocks, const char *label, ochre_vol **vol);
/* Opens the image file or block device at path. With OCHRE_RDWR the volume is checked
 * first, as `fsck.ochre -n` does; a damaged one is refused with EUCLEAN (run fsck.ochre or
 * ochre_check on it), unless OCHRE_FORCE. With OCHRE_RDONLY every changing call gives
 * EROFS. On failure *vol is NULL and ochre_errmsg(NULL) says why. */
int ochre_open(const char *path, int flags, ochre_vol **vol);
/* Flushes every write to stable storage and frees vol, also when it fails (ochre_errmsg(NULL)
 * then says why). NULL is accepted. */
int ochre_close(ochre_vol *vol);

/* The inode of a path ("", "/" and "." name the root). */
int ochre_lookup(ochre_vol *vol, const char *path, uint32_t *ino);
/* Any inode that holds a valid file or directory. */
int ochre_stat(ochre_vol *vol, uint32_t ino, struct ochre_stat *st);
int ochre_statfs(ochre_vol *vol, struct ochre_statfs *st);
/* Calls fn for every entry of directory dir in directory order, "." and ".." included; name
 * is valid during the call. fn returns 0 to go on; any other value ends the walk and is
 * ochre_readdir's result. */
int ochre_readdir(ochre_vol *vol, uint32_t dir,
                  int (*fn)(void *ctx, const char *name, uint32_t ino), void *ctx);
/* Reads up to len bytes at off of file ino; *got is less than len only at end of file. */
int ochre_read(ochre_vol *vol, uint32_t ino, uint64_t off, void *buf, size_t len, size_t *got);

/* A new empty file or directory named name in directory dir; *ino (may be NULL) is its inode. */
int ochre_create(ochre_vol *vol, uint32_t dir, const char *name, uint32_t *ino);
int ochre_mkdir(ochre_vol *vol, uint32_t dir, const char *name, uint32_t *ino);
/* Writes len bytes at off of file ino, growing it; all or nothing (EFBIG, ENOSPC). */
int ochre_write(ochre_vol *vol, uint32_t ino, uint64_t off, const void *buf, size_t len);
/* Sets the size of file ino; growing leaves a hole that reads as zeros. */
int ochre_truncate(ochre_vol *vol, uint32_t ino, uint64_t size);
/* Removes a file's entry (EISDIR for a directory); its blocks are freed with its last link. */
int ochre_unlink(ochre_vol *vol, uint32_t dir, const char *name);
/* Removes an empty directory (ENOTEMPTY). */
int ochre_rmdir(ochre_vol *vol, uint32_t dir, const char *name);
/* Moves an entry, replacing a file or, for a directory, an empty directory at the new name. */
int ochre_rename(ochre_vol *vol, uint32_t fromdir, const char *fromname, uint32_t todir,
                 const char *toname);
/* A new name for file ino (EPERM for a directory, EMLINK past the format's link count). */
int ochre_link(ochre_vol *vol, uint32_t ino, uint32_t dir, const char *name);
/* Sets the volume name (at most OCHRE_LABEL_MAX bytes). */
int ochre_setlabel(ochre_vol *vol, const char *label);

/* Checks the volume at path as fsck.ochre does and repairs it, or with OCHRE_CHECK_DRYRUN
 * only reports, writing nothing (a shared lock: readers may hold the image meanwhile).
 * Returns 0 once the checker ran, its status in *status (OCHRE_CHECK_*; after
 * OCHRE_CHECK_STOPPED ochre_errmsg(NULL) says why), or an errno value when the image cannot
 * be opened or the check cannot run. The checker's report is not printed. */
int ochre_check(const char *path, int flags, int *status);

#ifdef __cplusplus
}
#endif

#endif
