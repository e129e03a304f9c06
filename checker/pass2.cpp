// Phase 2: the directory tree.
//
// Walks the tree again from the root, depth first, and checks the structure of every
// directory: entries with one name, the "." and ".." entries, directories reached through
// more than one entry (crosslinks), entries naming inodes of an invalid type, and the
// directory's own link count. Counts every entry that names a file for Phase 3.
//
// Relies on Phase 1: every reachable inode is in the (now sorted) inode table; directory
// sizes are whole entries; entries in use have terminated, non-empty names; empty slots
// have empty names. A block that this run rewrote because it is shared with other data
// can break those promises; such inodes are reported, never asserted on.
//
// Leaves for Phase 3: the link counts of files.
#include "pass2.h"

#include "heldinode.h"
#include "inode.h"
#include "ochre.h"
#include "progress.h"
#include "report.h"
#include "sb.h"
#include "utils.h"
#include "walk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int MAXEXTRAS = 2; // "." and ".." are the only entries ever added

struct DirFrame {
    uint32_t ino;
    uint32_t parent;
    HeldInode inode;
    DomallocPtr<ochre_direntry> entries; // the entries read: slots 0 to arraylen-1
    uint32_t arraylen;
    uint32_t n;        // entries in the directory, grown by additions past the old end
    uint32_t capacity; // n rounded up to a whole block
    ochre_dirextra extras[MAXEXTRAS]; // additions that fall past the stored entries
    uint32_t nextras;
    bool changed;
    bool grown;
    uint32_t subdirs;
    uint32_t next; // next entry of the walk
    uint32_t end;  // entries added past the stored slots are "." or "..", never walked
    size_t pathlen;
    // Entries renamed from "." or ".." (ascending): Phase 1 skipped them, so the inode they
    // name may be one it never checked.
    std::vector<uint32_t> renameddots;
};

using Walk = DirWalk<DirFrame>;

// A name from an entry, bounded by its field: a rewritten block may have left it without
// its terminator.
std::string entryname(const ochre_direntry &e) {
    return std::string(e.od_name, strnlen(e.od_name, OCHRE_NAMELEN));
}

bool extraused(const DirFrame &f, uint32_t index) {
    for (uint32_t i = 0; i < f.nextras; i++) {
        if (f.extras[i].index == index) {
            return true;
        }
    }
    return false;
}

// Puts name into the first empty slot below limit; slots past the stored ones become
// extras. false when there is no empty slot.
bool tryadd(DirFrame &f, uint32_t limit, const char *name, uint32_t ino) {
    uint32_t inarray = limit < f.arraylen ? limit : f.arraylen;
    if (ochredir_tryadd(f.entries.get(), static_cast<int32_t>(inarray), name, ino) == 0) {
        return true;
    }
    for (uint32_t i = f.arraylen; i < limit; i++) {
        if (!extraused(f, i)) {
            OCHRE_ASSERT(f.nextras < MAXEXTRAS);
            ochre_dirextra &x = f.extras[f.nextras++];
            x.index = i;
            memset(&x.entry, 0, sizeof x.entry);
            int added = ochredir_tryadd(&x.entry, 1, name, ino);
            OCHRE_ASSERT(added == 0);
            return true;
        }
    }
    return false;
}

// Step 4: neighbours with one name in the sorted order are merged or one is renamed.
void checkduplicates(DirFrame &f, const std::string &path) {
    uint32_t stored = f.arraylen;
    if (f.n < 2 || stored < 2) {
        return;
    }
    DomallocPtr<int32_t> indices = domalloc_array<int32_t>(stored);
    ochredir_sort(f.entries.get(), stored, indices.get());
    for (uint32_t k = 0; k + 1 < stored; k++) {
        OCHRE_ASSERT(indices[k] != indices[k + 1]);
        ochre_direntry &first = f.entries[static_cast<uint32_t>(indices[k])];
        ochre_direntry &second = f.entries[static_cast<uint32_t>(indices[k + 1])];
        if (first.od_ino == 0 || second.od_ino == 0 ||
            strncmp(first.od_name, second.od_name, OCHRE_NAMELEN) != 0) {
            continue;
        }
        if (first.od_ino == second.od_ino) {
            report<Problem::DUPLICATE_ENTRIES>(shown(path.c_str()).c_str(),
                                               shown(entryname(second).c_str()).c_str());
            first.od_ino = 0;
            first.od_name[0] = '\0';
        } else {
            if (entryisdot(second)) {
                f.renameddots.push_back(static_cast<uint32_t>(indices[k]));
            }
            entrygivename(first);
            report<Problem::DUPLICATE_NAMES>(shown(path.c_str()).c_str(),
                                             shown(entryname(second).c_str()).c_str(),
                                             first.od_name);
        }
        f.changed = true;
    }
    std::sort(f.renameddots.begin(), f.renameddots.end());
}

// One of "." and "..": what it must name, and its reports.
struct DotEntry {
    const char *name;
    uint32_t DirFrame::*ino;
    void (*wrong)(const char *path);
    void (*added)(const char *path);
    void (*notadded)(const char *path);
};

const DotEntry DOT = {".", &DirFrame::ino, report<Problem::DOT_WRONG, const char *>,
                      report<Problem::DOT_ADDED, const char *>,
                      report<Problem::DOT_NOT_ADDED, const char *>};
const DotEntry DOTDOT = {"..", &DirFrame::parent, report<Problem::DOTDOT_WRONG, const char *>,
                         report<Problem::DOTDOT_ADDED, const char *>,
                         report<Problem::DOTDOT_NOT_ADDED, const char *>};

// Step 6 or 7: a missing "." or ".." goes into a free slot, past the old end if need be.
template <typename Where>
void adddot(DirFrame &f, const DotEntry &d, Where where) {
    if (tryadd(f, f.n, d.name, f.*d.ino)) {
        d.added(where());
        f.changed = true;
    } else if (tryadd(f, f.capacity, d.name, f.*d.ino)) {
        f.n++;
        f.inode.core.oi_size += OCHRE_DIRENTRY_SIZE;
        d.added(where());
        f.changed = true;
        f.grown = true;
    } else {
        d.notadded(where());
    }
}

// Step 5, then 6 and 7: "." and ".." name the directory and its parent, and both exist.
void checkdots(DirFrame &f, const std::string &path) {
    // Shown only when there is something to report: a deep tree's paths are long.
    std::string shownpath;
    auto where = [&]() {
        if (shownpath.empty()) {
            shownpath = shown(path.c_str());
        }
        return shownpath.c_str();
    };
    bool dotseen = false;
    bool dotdotseen = false;
    for (uint32_t k = 0; k < f.arraylen; k++) {
        ochre_direntry &e = f.entries[k];
        for (const DotEntry *d : {&DOT, &DOTDOT}) {
            if (!entrynamed(e, d->name)) {
                continue;
            }
            if (e.od_ino != f.*d->ino) {
                d->wrong(where());
                e.od_ino = f.*d->ino;
                f.changed = true;
            }
            (d == &DOT ? dotseen : dotdotseen) = true;
        }
    }
    if (!dotseen) {
        adddot(f, DOT, where);
    }
    if (!dotdotseen) {
        adddot(f, DOTDOT, where);
    }
}

// Steps 1 to 7 of one directory: 1 if it had been entered before, otherwise 0 with its
// frame pushed for the walk of its entries.
int pass2_dir(Walk &walk, uint32_t ino, uint32_t parent) {
    if (inode_visitdir(ino) == 1) {
        return 1;
    }
    progress_advance(1);
    DirFrame f{};
    f.ino = ino;
    f.parent = parent;
    ochre_inode inode;
    ochre_readinode(ino, &inode);
    f.inode.hold(inode);
    f.n = f.inode.core.oi_size / OCHRE_DIRENTRY_SIZE;
    f.capacity = static_cast<uint32_t>((uint64_t{f.n} + 7) / 8 * 8);
    // Only the entries read are stored; the free remainder of the last block is empty, and
    // "." or ".." added there is kept as an extra.
    f.arraylen = ochre_dirstored(f.n);
    f.entries = domalloc_array<ochre_direntry>(f.arraylen);
    ochre_readdir(&inode, f.entries.get(), f.n);
    checkduplicates(f, walk.path());
    checkdots(f, walk.path());
    f.end = f.n < f.arraylen ? f.n : f.arraylen;
    walk.descend(std::move(f));
    return 0;
}

void clearentry(DirFrame &f, ochre_direntry &e) {
    e.od_ino = 0;
    e.od_name[0] = '\0';
    f.changed = true;
}

// Step 8.1: the type of the inode an entry names. Only the type is needed here: what Phase 1
// read serves while the block is unchanged; the whole inode is read again if it is walked
// into. An entry past the volume (only a rewritten block holds one) is read like any other,
// so that one past the image fails as a read and one inside it as an unknown inode.
uint16_t inodetype(uint32_t ino) {
    ochre_inodehead head{};
    if (!inode_ondisk(ino, &head.oi_type, &head.oi_linkcount)) {
        ochre_readinodehead(ino, &head);
    }
    return head.oi_type;
}

// Step 8 for one entry: the inode it names is read, then the entry is counted, walked into,
// or removed.
void pass2_entry(Walk &walk, DirFrame &f, uint32_t k) {
    ochre_direntry &e = f.entries[k];
    if (e.od_ino == 0 || entryisdot(e)) {
        return;
    }
    uint16_t type = inodetype(e.od_ino);
    bool walkable = type == OCHRE_TYPE_FILE || type == OCHRE_TYPE_DIR;
    if (walkable && !inode_known(e.od_ino) &&
        std::binary_search(f.renameddots.begin(), f.renameddots.end(), k)) {
        // Walking it would stop the check on every run: its blocks are already freed.
        report<Problem::UNCHECKED_INODE>(shown(walk.path().c_str()).c_str(), e.od_name);
        clearentry(f, e);
        return;
    }
    walk.childpath(e.od_name, sizeof e.od_name);
    auto where = [&] { return shown(walk.path().c_str()); };
    if (!walkable) {
        report<Problem::OBJECT_TYPE_INVALID>(where().c_str(), static_cast<unsigned>(type));
        clearentry(f, e);
        return;
    }
    if (!inode_known(e.od_ino)) {
        inode_notfound(e.od_ino);
    }
    if (inode_recordedtype(e.od_ino) != type) {
        report<Problem::OBJECT_CHANGED>(where().c_str());
        return;
    }
    if (type == OCHRE_TYPE_FILE) {
        inode_addlink(e.od_ino);
    } else if (pass2_dir(walk, e.od_ino, f.ino) == 1) {
        report<Problem::CROSSLINK>(where().c_str());
        clearentry(f, e);
    } else {
        // The child always completes: count it now.
        f.subdirs++;
    }
}

// Steps 9 and 10: the link count, then the write-back, entries before inode.
void finishdir(DirFrame &f, const std::string &path) {
    uint32_t expected = f.subdirs + 2;
    bool linkswrong = f.inode.core.oi_linkcount != expected;
    if (linkswrong) {
        report<Problem::DIR_LINKCOUNT>(shown(path.c_str()).c_str(),
                                       static_cast<unsigned long>(f.inode.core.oi_linkcount),
                                       static_cast<unsigned long>(expected));
        f.inode.core.oi_linkcount = static_cast<uint16_t>(expected);
    }
    ochre_inode inode = f.inode.full();
    if (f.changed) {
        ochre_writedir(&inode, f.entries.get(), f.n, f.arraylen, f.extras, f.nextras);
    }
    if (linkswrong || f.grown) {
        ochre_writeinode(f.ino, &inode);
    }
}

} // namespace

void pass2() {
    char rootpath[OCHRE_VOLNAME_SIZE + 2];
    snprintf(rootpath, sizeof rootpath, "%s:", sb_volname());
    Walk walk;
    walk.run(
        rootpath, [&] { pass2_dir(walk, OCHRE_ROOTDIR_INO, OCHRE_ROOTDIR_INO); },
        [&](DirFrame &f, uint32_t k) { pass2_entry(walk, f, k); },
        [&](DirFrame &f) { finishdir(f, walk.path()); });
}
