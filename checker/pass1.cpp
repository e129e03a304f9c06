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
#include "pass1.h"

#include "freemap.h"
#include "heldinode.h"
#include "inode.h"
#include "ochre.h"
#include "report.h"
#include "sb.h"
#include "utils.h"
#include "walk.h"

#include <cstdio>
#include <cstring>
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
    uint32_t end;    // the second loop walks the stored entries
    bool changed;
    size_t pathlen;
};

using Walk = DirWalk<DirFrame>;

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
        report<Problem::DIRECT_OUTSIDE_VOLUME>(static_cast<unsigned long>(walk.ino),
                                               static_cast<unsigned long>(walk.position),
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

// The pointers of an indirect block of the given level: 1 when one of them changed.
int checkindirectentries(blockwalk &walk, ochre_indirect &pointers, int level);

void check_indirect_block(blockwalk &walk, uint32_t *ientry, int *changedflag, int level) {
    uint32_t p = *ientry;
    if (p >= walk.volsize) {
        report<Problem::INDIRECT_OUTSIDE_VOLUME>(static_cast<unsigned long>(walk.ino), level,
                                                 static_cast<unsigned long>(walk.position),
                                                 static_cast<unsigned long>(p));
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
    int entrieschanged = checkindirectentries(walk, pointers, level);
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
    report<Problem::INDIRECT_DROPPED>();
    *changedflag = 1;
    freemap_blockfree(p);
    *ientry = 0;
}

int checkindirectentries(blockwalk &walk, ochre_indirect &pointers, int level) {
    int changed = 0;
    for (uint32_t &e : pointers.ptrs) {
        if (level == 1) {
            if (checkdatapointer(walk, &e)) {
                changed = 1;
            }
        } else {
            check_indirect_block(walk, &e, &changed, level - 1);
        }
    }
    return changed;
}

// Claims or releases every block pointer of an inode; 1 when a pointer changed.
int checkpointers(uint32_t ino, ochre_inode *inode) {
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
        report<Problem::BLOCKS_AFTER_EOF>(static_cast<unsigned long>(ino), walk.freedcount);
    }
    return pointerschanged;
}

// Handles one inode: 1 if it had been met before (nothing else is done), 0 otherwise.
// where is the path under which it was reached, for the report of a changed inode.
int pass1_inode(uint32_t ino, ochre_inode *inode, int changed, const std::string &where) {
    if (inode_add(ino, inode->oi_type) == 1) {
        // The first visit wrote every repair back; a block that no longer reads the same was
        // rewritten by this run because it is shared with other data.
        if (changed || inode->oi_type != inode_recordedtype(ino)) {
            report<Problem::OBJECT_CHANGED>(shown(where.c_str()).c_str());
        }
        return 1;
    }
    inode_notelinks(ino, inode->oi_linkcount);
    freemap_blockinuse(ino, USE_INODE, ino);
    int wastefixed = 0;
    if (checkzeroed(inode->oi_waste, sizeof inode->oi_waste)) {
        report<Problem::INODE_WASTE_NONZERO>(static_cast<unsigned long>(ino));
        wastefixed = 1;
    }
    int pointerschanged = checkpointers(ino, inode);
    if (changed || wastefixed || pointerschanged) {
        ochre_writeinode(ino, inode);
    }
    return 0;
}

// The checks of one entry of a directory being entered (first loop); where gives its shown
// path. true when the entry changed.
template <typename Where>
bool checkentry(ochre_direntry &e, uint32_t k, Where where) {
    auto kk = static_cast<unsigned long>(k);
    if (e.od_ino == 0) {
        if (e.od_name[0] == '\0') {
            return false;
        }
        report<Problem::ENTRY_NAME_WITHOUT_FILE>(where(), kk);
        e.od_name[0] = '\0';
        return true;
    }
    if (e.od_ino >= sb_totalblocks()) {
        report<Problem::ENTRY_INODE_OUT_OF_RANGE>(where(), kk);
        e.od_ino = 0;
        e.od_name[0] = '\0';
        return true;
    }
    bool changed = false;
    if (e.od_name[0] == '\0') {
        entrygivename(e);
        report<Problem::ENTRY_FILE_WITHOUT_NAME>(where(), kk, e.od_name);
        changed = true;
    }
    if (checknullstring(e.od_name, sizeof e.od_name)) {
        report<Problem::ENTRY_NAME_UNTERMINATED>(where(), kk);
        changed = true;
    }
    if (checkbadstring(e.od_name)) {
        report<Problem::ENTRY_NAME_ILLEGAL>(where(), kk);
        changed = true;
    }
    return changed;
}

void checkentries(DirFrame &f, const std::string &path) {
    // The shown path is made once, and only for a directory that has something to report:
    // making it for every directory would cost the depth of the tree each time.
    std::string shownpath;
    auto where = [&]() {
        if (shownpath.empty()) {
            shownpath = shown(path.c_str());
        }
        return shownpath.c_str();
    };
    for (uint32_t k = 0; k < f.stored; k++) {
        if (checkentry(f.entries[k], k, where)) {
            f.changed = true;
        }
    }
}

// Entering a directory: its size, its inode, its entries. Descends into it when it has
// entries to walk; the walk's path is the directory's.
void pass1_dir(Walk &walk, uint32_t ino) {
    ochre_inode inode;
    ochre_readinode(ino, &inode);
    int changed = 0;
    if (inode.oi_size % OCHRE_DIRENTRY_SIZE != 0) {
        uint32_t old = inode.oi_size;
        // Rounding up must not wrap: the largest size stays the largest multiple.
        constexpr uint32_t largest = UINT32_MAX / OCHRE_DIRENTRY_SIZE * OCHRE_DIRENTRY_SIZE;
        inode.oi_size =
            old > largest ? largest : (old / OCHRE_DIRENTRY_SIZE + 1) * OCHRE_DIRENTRY_SIZE;
        report<Problem::DIR_SIZE_ILLEGAL>(shown(walk.path().c_str()).c_str(),
                                          static_cast<unsigned long>(old));
        changed = 1;
    }
    count_dirs++;
    if (pass1_inode(ino, &inode, changed, walk.path()) == 1) {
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
    f.end = f.stored;
    f.entries = domalloc_array<ochre_direntry>(f.stored);
    ochre_readdir(&inode, f.entries.get(), n);
    checkentries(f, walk.path());
    walk.descend(std::move(f));
}

// One entry of the second loop: the inode it names is read and handled by its type.
void pass1_entry(Walk &walk, DirFrame &f, uint32_t k) {
    ochre_direntry &e = f.entries[k];
    if (e.od_ino == 0 || entryisdot(e)) {
        return;
    }
    // Inodes are read one after another in entry order: start fetching a few ahead.
    if (k + PREFETCH_AHEAD < f.stored && f.entries[k + PREFETCH_AHEAD].od_ino != 0) {
        ochre_prefetchinode(f.entries[k + PREFETCH_AHEAD].od_ino);
    }
    ochre_inode child;
    ochre_readinode(e.od_ino, &child);
    walk.childpath(e.od_name, sizeof e.od_name);
    if (child.oi_type == OCHRE_TYPE_FILE) {
        if (pass1_inode(e.od_ino, &child, 0, walk.path()) == 0) {
            count_files++;
        }
    } else if (child.oi_type == OCHRE_TYPE_DIR) {
        pass1_dir(walk, e.od_ino);
    } else {
        report<Problem::OBJECT_TYPE_INVALID>(shown(walk.path().c_str()).c_str(),
                                             static_cast<unsigned>(child.oi_type));
        e.od_ino = 0;
        e.od_name[0] = '\0';
        f.changed = true;
    }
}

// Leaving a directory: its entries are written back after everything below them.
void finishdir(DirFrame &f) {
    if (f.changed) {
        ochre_inode inode = f.inode.full();
        ochre_writedir(&inode, f.entries.get(), f.n);
    }
}

void checkroottype() {
    ochre_inode root;
    ochre_readinode(OCHRE_ROOTDIR_INO, &root);
    if (root.oi_type == OCHRE_TYPE_DIR) {
        return;
    }
    if (root.oi_type == OCHRE_TYPE_FILE) {
        report<Problem::ROOT_IS_FILE>();
    } else {
        report<Problem::ROOT_TYPE_INVALID>(static_cast<unsigned long>(root.oi_type));
    }
    root.oi_type = OCHRE_TYPE_DIR;
    ochre_writeinode(OCHRE_ROOTDIR_INO, &root);
}

void pass1_rootdir() {
    checkroottype();
    char rootpath[OCHRE_VOLNAME_SIZE + 2];
    snprintf(rootpath, sizeof rootpath, "%s:", sb_volname());
    Walk walk;
    walk.run(
        rootpath, [&] { pass1_dir(walk, OCHRE_ROOTDIR_INO); },
        [&](DirFrame &f, uint32_t k) { pass1_entry(walk, f, k); }, finishdir);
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

void pass1_reset() {
    count_dirs = 0;
    count_files = 0;
}
