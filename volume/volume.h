// The volume library: everything a program outside the checker does with an ochre volume.
//
// Open an image or device, find paths, read and list, make, change and remove files and
// directories, format, report usage. Every call returns a Status; nothing here prints or
// exits, so a mount daemon can report a failure and go on.
//
// Write order. Each changing call orders its writes so that a crash between any two of them
// loses at most that call, and the checker then repairs the volume without losing anything
// that was there before it: blocks are claimed in the bitmap, then data, indirect block and
// inode are written, and only then the entry that names them; an entry is removed before the
// blocks it reached are freed. After every call that succeeds the volume is clean. Every check
// a call makes comes before its first write, so a call that fails for anything but a device
// error (a bad name, no space, a file too large, a read-only volume, damage) writes nothing.
//
// Threads. Calls that change nothing on the volume (vol_lookup, vol_lookupat, vol_stat,
// vol_readdir, vol_read, vol_blockmap, vol_walk, vol_usage, vol_orphans, vol_orphansamong,
// vol_statfs, vol_freeruns, vol_label, vol_writable, vol_path, vol_flush) may run in parallel
// with each other on one Volume, over a device whose reads may (those of blockdev_open and the
// overlay may); every other call, vol_rehearse included, must run alone on its Volume, with
// no call of any kind beside it (a reader-writer lock is enough). Different Volumes share
// nothing.
//
// Trust. The volume is untrusted: every block number, size and type read from it is checked
// before use; a damaged structure gives EUCLEAN with a message that names the inode, never a
// crash or a read outside the volume.
//
// Damage a change would spread is refused with EUCLEAN and "(run fsck.ochre)", as far as the
// call can see it without walking the tree: a block or inode the bitmap shows free but that
// the call sees in use (the root directory's blocks, those of the inodes it has loaded, the
// inodes named in the directory it changes, any block cached as metadata); a directory moved
// or removed whose ".." does not name the directory it leaves; a directory moved whose ".."
// chain up to the root does not agree with the entries; an empty directory removed that
// another entry of its parent also names, or whose link count counts more names than one.
#pragma once

#include "blockdev.h"
#include "ochreformat.h"

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ochre::vol {

// The outcome of a call (blockdev.h): error is 0 on success, else an errno value (ENOENT,
// EEXIST, ENOTDIR, EISDIR, ENOTEMPTY, ENOSPC, EFBIG, ENAMETOOLONG, EINVAL, EMLINK, EROFS,
// EUCLEAN, EIO, EWOULDBLOCK...), e.g. "docs/a.txt: No such file or directory". A device's
// failure comes back as the device gave it.
using ochre::Status;

enum class Access {
    ReadOnly,  // shared lock; every changing call gives EROFS
    ReadWrite, // exclusive lock, the one the checker takes
};

// Limits of the format, for checks made before anything is written.
inline constexpr uint32_t VOL_MAXNAME = OCHRE_MAXNAME;          // bytes in a name
inline constexpr uint32_t VOL_MAXLABEL = OCHRE_MAXLABEL;        // bytes in the volume name
inline constexpr uint32_t VOL_MAXFILE = OCHRE_MAXFILESIZE;      // bytes in a file (143 blocks)
inline constexpr uint32_t VOL_MAXENTRIES = OCHRE_MAXDIRENTRIES; // entries, "." and ".." included
inline constexpr uint32_t VOL_MAXLINKS = OCHRE_MAXLINKS;        // links of a file
inline constexpr uint32_t VOL_ROOT = OCHRE_ROOTDIR_INO;         // inode number of the root
inline constexpr uint32_t VOL_MAXBLOCKS = OCHRE_MAXBLOCKS;      // blocks in a volume at most
inline constexpr uint32_t VOL_MINBLOCKS = OCHRE_MINBLOCKS;      // the smallest volume

enum class Type : uint16_t { File = OCHRE_TYPE_FILE, Dir = OCHRE_TYPE_DIR };

struct Stat {
    uint32_t ino = 0;
    Type type = Type::File;
    uint32_t links = 0;  // link count as stored
    uint32_t size = 0;   // bytes
    uint32_t blocks = 0; // blocks it holds: inode, indirect block and data blocks
};

struct DirEntry {
    uint32_t ino = 0;
    std::string name; // exact bytes from the volume
};

struct StatFs {
    uint32_t nblocks = 0; // blocks in the volume
    uint32_t used = 0;    // bitmap bits set below nblocks
    uint32_t free = 0;
    std::string label;
};

struct Usage {
    StatFs fs;
    uint64_t dirs = 0;  // directories reachable from the root, the root included
    uint64_t files = 0; // distinct regular files reachable from the root
    uint64_t bytes = 0; // bytes in those files
};

// An inode that no path reaches but that looks like a valid file or directory, and is not
// inside another such directory: the top of a cut-off subtree.
struct Orphan {
    uint32_t ino = 0;
    Type type = Type::File;
    uint64_t files = 0; // regular files in the subtree (the orphan itself if it is a file)
    uint64_t dirs = 0;  // directories in the subtree, the orphan included
    uint64_t bytes = 0; // bytes in those files
};

// A damaged entry or inode that a walk of the tree went past: its path on the volume ("#INO"
// and the names below it inside an orphan) and why, an EUCLEAN status.
struct Skipped {
    std::string path;
    Status why;
};

// A set of block or inode numbers whose memory follows the numbers in it, not the size of
// the volume: one bit each, in pages allocated when a number in them is first added.
class BlockSet {
  public:
    bool has(uint32_t n) const {
        size_t p = n >> PAGESHIFT;
        return p < pages_.size() && pages_[p] && ((pages_[p][(n & PAGEMASK) / 64] >> (n % 64)) & 1);
    }
    // True when n was not in the set before.
    bool add(uint32_t n);
    uint64_t size() const { return count_; }
    // Calls f(n) for every number in the set, in ascending order.
    template <typename F>
    void each(F f) const {
        for (size_t p = 0; p < pages_.size(); p++) {
            for (uint32_t w = 0; pages_[p] && w < PAGEWORDS; w++) {
                for (uint64_t bits = pages_[p][w]; bits != 0; bits &= bits - 1) {
                    f(static_cast<uint32_t>((p << PAGESHIFT) + w * 64 + std::countr_zero(bits)));
                }
            }
        }
    }

  private:
    static constexpr unsigned PAGESHIFT = 16; // 64 Ki numbers, 8 KiB, per page
    static constexpr uint32_t PAGEMASK = (1u << PAGESHIFT) - 1;
    static constexpr uint32_t PAGEWORDS = (1u << PAGESHIFT) / 64;
    std::vector<std::unique_ptr<uint64_t[]>> pages_;
    uint64_t count_ = 0;
};

// ---- walks of a tree (vol_walk)

// An entry a walk meets, "." and ".." aside, with what loading its inode gave.
struct WalkEntry {
    std::string name; // exact bytes from the volume
    uint32_t ino = 0;
    Stat st;              // when why is ok
    Status why;           // as vol_stat (or a load of the inode alone) gives it
    bool entered = false; // a directory the walk had entered when this entry was listed
    // With WalkOptions::held, the blocks st.blocks counts, as far as they could be read; valid
    // until the walk leaves the directory the entry is in.
    std::span<const uint32_t> held;
};

// A directory a walk is in, with the entry that led there.
struct WalkDir {
    uint32_t ino = 0;    // 0 for the level above the start, whose one entry is the start
    uint32_t parent = 0; // the directory holding that entry (0 for the start)
    std::string name;    // the entry's name (empty for the start)
    const WalkDir *up = nullptr;
    const std::string *top = nullptr;

    // The path of the directory: the walk's top followed by the names below it.
    std::string path() const;
    // The path of an entry of the directory (for the level above the start: the top).
    std::string pathof(std::string_view entry) const;
};

// What a walk does at each step; a call that returns a failure ends the walk with it. A call
// left empty does nothing (entry: descends into every directory).
struct WalkCalls {
    // The walk has gone into directory dir and listed it: listed is how the listing went, and
    // entries (empty when it failed) are in directory order. The call may reorder them or
    // drop some; the walk meets the rest in that order.
    std::function<Status(const WalkDir &dir, const Status &listed, std::vector<WalkEntry> &entries)>
        enter;
    // The walk meets entry e of dir, after everything below the entries met before it. With
    // *descend set, a directory e names is walked next, unless the walk has entered it before.
    std::function<Status(const WalkDir &dir, const WalkEntry &e, bool *descend)> entry;
    // Everything below dir has been walked: every enter that succeeds gets its leave, unless a
    // failure ends the walk first.
    std::function<Status(const WalkDir &dir)> leave;
};

struct WalkOptions {
    std::string top = "/"; // the path of the start, which the other paths are made from
    // Stat::blocks as vol_stat counts them; false reads no indirect block and leaves it 0, so
    // that only the inode itself can be damaged.
    bool blocks = true;
    bool held = false;           // with blocks, each entry's held lists them
    BlockSet *entered = nullptr; // the directories entered, to share between walks
};

struct Volume;
struct VolumeCloser {
    void operator()(Volume *v) const; // closes, dropping any error: vol_close reports it
};
using VolumeHandle = std::unique_ptr<Volume, VolumeCloser>;

struct FormatOptions {
    uint32_t nblocks = 0; // 0: every whole block of the device (at most the format's maximum)
    std::string label;    // the volume name
};

// Names: 1 to 59 bytes, no NUL, '/' or ':', not "." or "..". EINVAL or ENAMETOOLONG.
Status vol_checkname(std::string_view name);
Status vol_checklabel(std::string_view label);
// A name or path as people see it: bytes below 0x20 and 0x7F as '^' and the byte XOR 0x40,
// as the checker prints them.
std::string vol_escape(std::string_view name);

// Opens the image or device at path (blockdev_open) and loads its superblock and bitmap.
Status vol_open(const char *path, Access access, VolumeHandle *out);
// The same over a device already open (an overlay, an in-memory device in tests).
Status vol_opendev(std::unique_ptr<BlockDev> dev, VolumeHandle *out);
// Flushes every write to stable storage and releases the device and its lock.
Status vol_close(VolumeHandle vol);
Status vol_flush(Volume &vol);
// A rehearsal of changes to vol: a second Volume in vol's state over vol's device, whose
// writes stay in memory, file data aside (not kept: reading it back gives what the device
// holds). The calls check and fail on it as they would on vol (device errors aside), so a
// command of several calls runs on it first, and on vol only when every call succeeded
// there. vol must not be used while the rehearsal is open; closing it leaves vol as it was.
Status vol_rehearse(Volume &vol, VolumeHandle *out);
bool vol_writable(const Volume &vol);
const std::string &vol_path(const Volume &vol);
// The device under vol, for a change made below the library (resize.h); vol is not used
// again but to close it.
BlockDev &vol_device(Volume &vol);

// True when block 0 of dev carries the ochre magic number (mkfs refuses such a device).
Status vol_probe(BlockDev &dev, bool *isvolume);
// Writes an empty volume (root directory with "." and ".."); the superblock goes last, so an
// interrupted format leaves no volume. On success *out is the new volume, open for writing.
Status vol_format(std::unique_ptr<BlockDev> dev, const FormatOptions &opt, VolumeHandle *out);

// Inode of a slash-separated path from the root ("", "/" and "." name the root; "." and ".."
// components are followed as entries). ENOENT, ENOTDIR.
Status vol_lookup(Volume &vol, std::string_view path, uint32_t *ino);
// Inode of one name in directory dir.
Status vol_lookupat(Volume &vol, uint32_t dir, std::string_view name, uint32_t *ino);
// Any inode number that holds a valid file or directory inode, reachable or not.
Status vol_stat(Volume &vol, uint32_t ino, Stat *st);
// Every entry in use of directory dir, "." and ".." included, in directory order.
Status vol_readdir(Volume &vol, uint32_t dir, std::vector<DirEntry> *entries);
// Reads up to len bytes at offset of file ino; *got is less than len only at end of file.
Status vol_read(Volume &vol, uint32_t ino, uint64_t offset, void *buf, size_t len, size_t *got);

// Writes len bytes at offset of file ino, growing it; all or nothing (EFBIG, ENOSPC).
Status vol_write(Volume &vol, uint32_t ino, uint64_t offset, const void *buf, size_t len);
// Sets the size of file ino; growing leaves a hole that reads as zeros.
Status vol_truncate(Volume &vol, uint32_t ino, uint64_t size);
// A new file named name in dir holding the len bytes at data (len may be 0); its inode and
// data are written before the entry, so it appears whole or not at all.
Status vol_create(Volume &vol, uint32_t dir, std::string_view name, const void *data, size_t len,
                  uint32_t *ino);
Status vol_mkdir(Volume &vol, uint32_t dir, std::string_view name, uint32_t *ino);
// Removes an empty directory (ENOTEMPTY, ENOTDIR); the root cannot be removed (EBUSY). EUCLEAN
// when another name may still reach it (see Trust above).
Status vol_rmdir(Volume &vol, uint32_t dir, std::string_view name);
// Removes one entry of a file (EISDIR for a directory); its blocks are freed with its last link.
Status vol_unlink(Volume &vol, uint32_t dir, std::string_view name);
// A new entry for the existing file ino (EPERM for a directory, EMLINK past VOL_MAXLINKS).
Status vol_link(Volume &vol, uint32_t ino, uint32_t dir, std::string_view name);
// Moves an entry; an existing file at the new name is replaced, as is an empty directory when
// a directory moves onto it. EINVAL for a directory moved into itself or below itself; EUCLEAN
// when the ".." entries do not let the call tell (see Trust above).
Status vol_rename(Volume &vol, uint32_t fromdir, std::string_view fromname, uint32_t todir,
                  std::string_view toname);
// Files the caller still has open (a mount whose users hold them): a file for which held is
// true when vol_unlink or vol_rename removes its last entry keeps its inode and blocks, with a
// link count of 0, until vol_freeunlinked. Until then the volume is not clean; after a crash
// the checker frees what such a file held. An empty held (the default) keeps nothing.
void vol_keepunlinked(Volume &vol, std::function<bool(uint32_t ino)> held);
// Frees every block of a file vol_keepunlinked kept (EINVAL unless ino is a file with a link
// count of 0); the caller vouches that no entry names it.
Status vol_freeunlinked(Volume &vol, uint32_t ino);

std::string vol_label(const Volume &vol);
Status vol_setlabel(Volume &vol, std::string_view label);
// Block counts, from the bitmap kept in memory: cheap, for statfs.
StatFs vol_statfs(const Volume &vol);
// The block counts and a walk of the whole tree for files, directories and bytes. With
// skipped, a damaged entry or inode is added there and passed over; without, it fails the call.
Status vol_usage(Volume &vol, Usage *usage, std::vector<Skipped> *skipped = nullptr);
// The pointers inode ino holds as stored: direct pointers, the indirect block (0 for none) and
// that block's pointers (empty without one).
struct BlockMap {
    std::vector<uint32_t> direct;
    uint32_t indirect = 0;
    std::vector<uint32_t> indirectptrs;
};
Status vol_blockmap(Volume &vol, uint32_t ino, BlockMap *map);
// The blocks the bitmap shows free, as runs of consecutive blocks (first, count), ascending.
std::vector<std::pair<uint32_t, uint32_t>> vol_freeruns(const Volume &vol);
// Walks the tree below start (a directory or a file) depth first, with an explicit stack:
// start is met first, as the one entry of the level above it; a directory entered once is
// never entered again, so that a directory with two names, or a loop, is walked once. Memory
// follows the entries of the directories from start to where the walk is. Damage is never
// the walk's failure: a damaged entry or directory reaches the calls through why and
// listed, and they decide.
Status vol_walk(Volume &vol, uint32_t start, const WalkCalls &calls, const WalkOptions &opt = {});
// Orphans (see Orphan), in ascending inode order, at the cost of one walk of the tree and one
// pass over the blocks the bitmap shows in use that the walk did not reach; writes nothing.
// Directories that name each other with nothing above them (a cycle cut off from the root)
// are one orphan, topped by the lowest inode of the cycle. An orphan counts only what no path
// from the root reaches. skipped as for vol_usage.
Status vol_orphans(Volume &vol, std::vector<Orphan> *orphans,
                   std::vector<Skipped> *skipped = nullptr);
// The same among the given blocks instead of the unreached ones the bitmap shows in use: the
// orphans made only of those blocks (for the blocks a repair frees).
Status vol_orphansamong(Volume &vol, const BlockSet &blocks, std::vector<Orphan> *orphans,
                        std::vector<Skipped> *skipped = nullptr);

} // namespace ochre::vol
