// Phase 1: blocks and sizes.
//
// Walks the tree depth first from the root and handles every inode once: enters it in the
// inode table, claims its own block, its indirect block and its data blocks in the block-usage
// map, clears pointers outside the volume, releases pointers past the end of the file, and
// zeroes its waste tail. Directories get a whole number of entries and sane entries; entries
// naming anything but a file or a directory are removed. Every repair is written back once
// the object is handled.
//
// Relies on: the superblock (volume size and name) and a set-up block-usage map.
// Leaves for later: the bitmap comparison, and a tree whose entries Phase 2 can trust
// (in range, named, terminated, free of '/' and ':').
//
// The walk keeps its own stack instead of recursing, so the host stack never depends on the
// depth of the volume's tree; one path buffer is shared along the current branch.
#include "pass1.h"

#include "freemap.h"
#include "heldinode.h"
#include "hostsupport.h"
#include "inode.h"
#include "ochre.h"
#include "sb.h"
#include "utils.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

namespace {

constexpr uint32_t PREFETCH_AHEAD = 4;

uint64_t count_dirs;
uint64_t count_files;

struct blockwalk {
    uint32_t ino;
    uint32_t position;
    uint32_t sizeblocks;
    uint32_t volsize;
    uint32_t freedcount;
    block_use datakind;
};

// One directory whose entries are being walked.
struct DirFrame {
    uint32_t ino;
    HeldInode inode; // only its pointers are used, to read and write the entries
    DomallocPtr<ochre_direntry> entries;
    uint32_t n;      // entries in the directory
    uint32_t stored; // entries kept in memory
    uint32_t next;   // next entry of the second loop
    bool changed;
    size_t pathlen; // this directory's path is the first pathlen bytes of the shared buffer
};

std::string path;           // the current branch's path, shared by every frame
std::deque<DirFrame> stack; // a deque: frames never move, however deep the walk

bool isdotname(const char *name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

uint64_t powerof128(int level) {
    uint64_t v = 1;
    for (int i = 0; i < level; i++) {
        v *= OCHRE_DBPERIDB;
    }
    return v;
}

void advance(blockwalk &walk, int level) {
    walk.position = static_cast<uint32_t>(walk.position + powerof128(level));
}

// Shared by direct pointers and the entries of an indirect block: 1 when it changed *p.
bool checkdatapointer(blockwalk &walk, uint32_t *p) {
    bool changed = false;
    if (*p >= walk.volsize) {
        report(Level::Recov,
               "Inode %lu: direct block pointer for block %lu outside of volume: %lu (cleared)\n",
               static_cast<unsigned long>(walk.ino), static_cast<unsigned long>(walk.position),
               static_cast<unsigned long>(*p));
        *p = 0;
        changed = true;
    } else if (*p == 0) {
        // a hole
    } else if (walk.position >= walk.sizeblocks) {
        walk.freedcount++;
        freemap_blockfree(*p);
        *p = 0;
        changed = true;
    } else {
        freemap_blockinuse(*p, walk.datakind, walk.ino);
    }
    walk.position++;
    return changed;
}

void check_indirect_block(blockwalk &walk, uint32_t *ientry, int *changedflag, int level) {
    uint32_t p = *ientry;
    if (p >= walk.volsize) {
        report(Level::Recov,
               "Inode %lu: indirect block pointer (level %d) for block %lu outside of volume: "
               "%lu (cleared)\n",
               static_cast<unsigned long>(walk.ino), level,
               static_cast<unsigned long>(walk.position), static_cast<unsigned long>(p));
        *ientry = 0;
        *changedflag = 1;
        advance(walk, level);
        return;
    }
    if (p == 0) {
        advance(walk, level);
        return;
    }
    ochre_indirect pointers;
    ochre_readindirect(p, &pointers);
    int entrieschanged = 0;
    for (uint32_t &e : pointers.ptrs) {
        if (level == 1) {
            if (checkdatapointer(walk, &e)) {
                entrieschanged = 1;
            }
        } else {
            check_indirect_block(walk, &e, &entrieschanged, level - 1);
        }
    }
    uint32_t nonzero = 0;
    for (uint32_t e : pointers.ptrs) {
        nonzero += e != 0;
    }
    if (nonzero != 0) {
        freemap_blockinuse(p, USE_INDIRECT, walk.ino);
        if (entrieschanged) {
            ochre_writeindirect(p, &pointers);
        }
        return;
    }
    // An indirect block left empty is dropped; the cause has been reported already, and the
    // bitmap comparison frees the block without a message of its own.
    setbadness(EXIT_RECOV);
    *changedflag = 1;
    freemap_blockfree(p);
    *ientry = 0;
}

// Handles one inode: 1 if it had been met before (nothing else is done), 0 otherwise.
// where is the path under which it was reached, for the report of a changed inode.
int pass1_inode(uint32_t ino, ochre_inode *inode, int changed, const std::string &where) {
    if (inode_add(ino, inode->oi_type) == 1) {
        // The first visit wrote every repair back; a block that no longer reads the same was
        // rewritten by this run because it is shared with other data.
        if (changed || inode->oi_type != inode_recordedtype(ino)) {
            report(Level::Unrecov, "Object %s: inode changed during check (NOT FIXED)",
                   shown(where.c_str()).c_str());
        }
        return 1;
    }
    inode_notelinks(ino, inode->oi_linkcount);
    freemap_blockinuse(ino, USE_INODE, ino);
    int wastefixed = 0;
    if (checkzeroed(inode->oi_waste, sizeof inode->oi_waste)) {
        report(Level::Recov, "Inode %lu: oi_waste section not zeroed (fixed)",
               static_cast<unsigned long>(ino));
        wastefixed = 1;
    }
    blockwalk walk{};
    walk.ino = ino;
    walk.position = 0;
    walk.sizeblocks =
        static_cast<uint32_t>((uint64_t{inode->oi_size} + OCHRE_BLOCKSIZE - 1) / OCHRE_BLOCKSIZE);
    walk.volsize = sb_totalblocks();
    walk.freedcount = 0;
    walk.datakind = inode->oi_type == OCHRE_TYPE_DIR ? USE_DIRDATA : USE_FILEDATA;
    int pointerschanged = 0;
    for (uint32_t &p : inode->oi_direct) {
        if (checkdatapointer(walk, &p)) {
            pointerschanged = 1;
        }
    }
    check_indirect_block(walk, &inode->oi_indirect, &pointerschanged, 1);
    if (walk.freedcount != 0) {
        report(Level::Recov, "Inode %lu: %u blocks after EOF (freed)",
               static_cast<unsigned long>(ino), walk.freedcount);
    }
    if (changed || wastefixed || pointerschanged) {
        ochre_writeinode(ino, inode);
    }
    return 0;
}

void checkentries(DirFrame &f) {
    // The shown path is made once, and only for a directory that has something to report:
    // making it for every directory would cost the depth of the tree each time.
    std::string where;
    auto p = [&]() {
        if (where.empty()) {
            where = shown(path.c_str());
        }
        return where.c_str();
    };
    for (uint32_t k = 0; k < f.stored; k++) {
        ochre_direntry &e = f.entries[k];
        auto kk = static_cast<unsigned long>(k);
        uint32_t blockcount = sb_totalblocks();
        if (e.od_ino == 0) {
            if (e.od_name[0] != '\0') {
                report(Level::Recov, "Directory %s entry %lu has name but no file", p(), kk);
                e.od_name[0] = '\0';
                f.changed = true;
            }
        } else if (e.od_ino >= blockcount) {
            report(Level::Recov, "Directory %s entry %lu has out of range inode (cleared)", p(),
                   kk);
            e.od_ino = 0;
            e.od_name[0] = '\0';
            f.changed = true;
        } else {
            if (e.od_name[0] == '\0') {
                snprintf(e.od_name, sizeof e.od_name, "FSCK.%lu.%lu",
                         static_cast<unsigned long>(e.od_ino),
                         static_cast<unsigned long>(uniqueid()));
                report(Level::Recov, "Directory %s entry %lu has file but no name (fixed: %s)", p(),
                       kk, e.od_name);
                f.changed = true;
            }
            if (checknullstring(e.od_name, sizeof e.od_name)) {
                report(Level::Recov, "Directory %s entry %lu not null-terminated (fixed)", p(), kk);
                f.changed = true;
            }
            if (checkbadstring(e.od_name)) {
                report(Level::Recov, "Directory %s entry %lu contains invalid characters (fixed)",
                       p(), kk);
                f.changed = true;
            }
        }
    }
}

// Steps of one directory up to its entry checks. Pushes a frame when the directory has
// entries to walk; the path buffer then holds its path.
void pass1_dir(uint32_t ino) {
    ochre_inode inode;
    ochre_readinode(ino, &inode);
    int changed = 0;
    if (inode.oi_size % OCHRE_DIRENTRY_SIZE != 0) {
        uint32_t old = inode.oi_size;
        // Rounding up must not wrap: the largest size stays the largest multiple.
        constexpr uint32_t largest = UINT32_MAX / OCHRE_DIRENTRY_SIZE * OCHRE_DIRENTRY_SIZE;
        inode.oi_size =
            old > largest ? largest : (old / OCHRE_DIRENTRY_SIZE + 1) * OCHRE_DIRENTRY_SIZE;
        report(Level::Recov, "Directory %s has illegal size %lu (fixed)",
               shown(path.c_str()).c_str(), static_cast<unsigned long>(old));
        changed = 1;
    }
    count_dirs++;
    if (pass1_inode(ino, &inode, changed, path) == 1) {
        return;
    }
    uint32_t n = inode.oi_size / OCHRE_DIRENTRY_SIZE;
    if (n == 0) {
        return;
    }
    DirFrame f{};
    f.ino = ino;
    f.inode.hold(inode);
    f.n = n;
    f.stored = ochre_dirstored(n);
    f.entries = domalloc_array<ochre_direntry>(f.stored);
    f.pathlen = path.size();
    ochre_readdir(&inode, f.entries.get(), n);
    checkentries(f);
    stack.push_back(std::move(f));
}

void finishdir(DirFrame &f) {
    if (f.changed) {
        ochre_inode inode = f.inode.full();
        ochre_writedir(&inode, f.entries.get(), f.n);
    }
}

void pass1_rootdir() {
    ochre_inode root;
    ochre_readinode(OCHRE_ROOTDIR_INO, &root);
    if (root.oi_type != OCHRE_TYPE_DIR) {
        if (root.oi_type == OCHRE_TYPE_FILE) {
            report(Level::Recov, "Root directory inode is a regular file (fixed)");
        } else {
            report(Level::Recov, "Root directory inode has invalid type %lu (fixed)",
                   static_cast<unsigned long>(root.oi_type));
        }
        root.oi_type = OCHRE_TYPE_DIR;
        ochre_writeinode(OCHRE_ROOTDIR_INO, &root);
    }
    char rootpath[OCHRE_VOLNAME_SIZE + 2];
    snprintf(rootpath, sizeof rootpath, "%s:", sb_volname());
    path = rootpath;
    pass1_dir(OCHRE_ROOTDIR_INO);

    while (!stack.empty()) {
        DirFrame &f = stack.back();
        bool descended = false;
        while (f.next < f.stored && !descended) {
            uint32_t k = f.next++;
            ochre_direntry &e = f.entries[k];
            if (e.od_ino == 0 || isdotname(e.od_name)) {
                continue;
            }
            // Inodes are read one after another in entry order: start fetching a few ahead.
            if (k + PREFETCH_AHEAD < f.stored && f.entries[k + PREFETCH_AHEAD].od_ino != 0 &&
                f.entries[k + PREFETCH_AHEAD].od_ino < sb_totalblocks()) {
                diskprefetch(f.entries[k + PREFETCH_AHEAD].od_ino);
            }
            ochre_inode child;
            ochre_readinode(e.od_ino, &child);
            path.resize(f.pathlen);
            path += '/';
            path += e.od_name;
            if (child.oi_type == OCHRE_TYPE_FILE) {
                if (pass1_inode(e.od_ino, &child, 0, path) == 0) {
                    count_files++;
                }
            } else if (child.oi_type == OCHRE_TYPE_DIR) {
                size_t depth = stack.size();
                pass1_dir(e.od_ino);
                descended = stack.size() != depth;
                if (descended) {
                    break;
                }
            } else {
                report(Level::Recov, "Object %s: Invalid inode type %u (removed)",
                       shown(path.c_str()).c_str(), static_cast<unsigned>(child.oi_type));
                e.od_ino = 0;
                e.od_name[0] = '\0';
                f.changed = true;
            }
        }
        if (descended) {
            continue;
        }
        finishdir(f);
        stack.pop_back();
        if (!stack.empty()) {
            path.resize(stack.back().pathlen);
        }
    }
    std::deque<DirFrame>().swap(stack);
}

} // namespace

void pass1() {
    pass1_rootdir();
}

uint64_t pass1_founddirs() {
    return count_dirs;
}

uint64_t pass1_foundfiles() {
    return count_files;
}
