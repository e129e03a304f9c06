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
// Leaves for Phase 3: the link counts of files. The walk keeps its own stack (no recursion
// in the depth of the tree) and one path buffer shared along the current branch.
#include "pass2.h"

#include "heldinode.h"
#include "inode.h"
#include "ochre.h"
#include "progress.h"
#include "sb.h"
#include "utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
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
    size_t pathlen;
    // Entries renamed from "." or ".." (ascending): Phase 1 skipped them, so the inode they
    // name may be one it never checked.
    std::vector<uint32_t> renameddots;
};

std::string path;
std::deque<DirFrame> stack; // a deque: frames never move, however deep the walk

bool namedis(const ochre_direntry &e, const char *name) {
    return strncmp(e.od_name, name, OCHRE_NAMELEN) == 0;
}

std::string shownpath() {
    return shown(path.c_str());
}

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

void checkduplicates(DirFrame &f, uint32_t stored) {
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
            report(Level::Recov, "Directory %s: Duplicate entries for %s (merged)",
                   shownpath().c_str(), shown(entryname(second).c_str()).c_str());
            first.od_ino = 0;
            first.od_name[0] = '\0';
        } else {
            if (namedis(second, ".") || namedis(second, "..")) {
                f.renameddots.push_back(static_cast<uint32_t>(indices[k]));
            }
            snprintf(first.od_name, sizeof first.od_name, "FSCK.%lu.%lu",
                     static_cast<unsigned long>(first.od_ino),
                     static_cast<unsigned long>(uniqueid()));
            report(Level::Recov, "Directory %s: Duplicate names %s (one renamed: %s)",
                   shownpath().c_str(), shown(entryname(second).c_str()).c_str(), first.od_name);
        }
        f.changed = true;
    }
    std::sort(f.renameddots.begin(), f.renameddots.end());
}

void checkdots(DirFrame &f, uint32_t stored) {
    bool dotseen = false;
    bool dotdotseen = false;
    for (uint32_t k = 0; k < stored; k++) {
        ochre_direntry &e = f.entries[k];
        if (namedis(e, ".")) {
            if (e.od_ino != f.ino) {
                report(Level::Recov, "Directory %s: Incorrect `.' entry (fixed)",
                       shownpath().c_str());
                e.od_ino = f.ino;
                f.changed = true;
            }
            dotseen = true;
        } else if (namedis(e, "..")) {
            if (e.od_ino != f.parent) {
                report(Level::Recov, "Directory %s: Incorrect `..' entry (fixed)",
                       shownpath().c_str());
                e.od_ino = f.parent;
                f.changed = true;
            }
            dotdotseen = true;
        }
    }
    struct Wanted {
        bool seen;
        const char *name;
        uint32_t ino;
        const char *added;
        const char *notfixed;
    };
    const Wanted wanted[] = {
        {dotseen, ".", f.ino, "Directory %s: No `.' entry (added)",
         "Directory %s: No `.' entry (NOT FIXED)"},
        {dotdotseen, "..", f.parent, "Directory %s: No `..' entry (added)",
         "Directory %s: No `..' entry (NOT FIXED)"},
    };
    for (const Wanted &w : wanted) {
        if (w.seen) {
            continue;
        }
        if (tryadd(f, f.n, w.name, w.ino)) {
            report(Level::Recov, w.added, shownpath().c_str());
            f.changed = true;
        } else if (tryadd(f, f.capacity, w.name, w.ino)) {
            f.n++;
            f.inode.core.oi_size += OCHRE_DIRENTRY_SIZE;
            report(Level::Recov, w.added, shownpath().c_str());
            f.changed = true;
            f.grown = true;
        } else {
            report(Level::Unrecov, w.notfixed, shownpath().c_str());
        }
    }
}

// Steps 1 to 7 of one directory: 1 if it had been entered before, otherwise 0 with its
// frame pushed for the walk of its entries.
int pass2_dir(uint32_t ino, uint32_t parent) {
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
    uint32_t stored = f.arraylen;
    ochre_readdir(&inode, f.entries.get(), f.n);
    checkduplicates(f, stored);
    checkdots(f, stored);
    f.pathlen = path.size();
    stack.push_back(std::move(f));
    return 0;
}

void finishdir(DirFrame &f) {
    uint32_t expected = f.subdirs + 2;
    bool linkswrong = f.inode.core.oi_linkcount != expected;
    if (linkswrong) {
        report(Level::Recov, "Directory %s: Link count %lu should be %lu (fixed)",
               shownpath().c_str(), static_cast<unsigned long>(f.inode.core.oi_linkcount),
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
    path = rootpath;
    pass2_dir(OCHRE_ROOTDIR_INO, OCHRE_ROOTDIR_INO);

    while (!stack.empty()) {
        DirFrame &f = stack.back();
        bool descended = false;
        // Entries added past the stored slots are always "." or "..", which the walk skips.
        uint32_t walklen = f.n < f.arraylen ? f.n : f.arraylen;
        while (f.next < walklen) {
            uint32_t k = f.next++;
            ochre_direntry &e = f.entries[k];
            if (e.od_ino == 0 || namedis(e, ".") || namedis(e, "..")) {
                continue;
            }
            // Only the type is needed here: what Phase 1 read serves while the block is
            // unchanged; the whole inode is read again if it is walked into. An entry past
            // the volume (only a rewritten block holds one) is read like any other, so that
            // one past the image fails as a read and one inside it as an unknown inode.
            ochre_inodehead child{};
            if (!inode_ondisk(e.od_ino, &child.oi_type, &child.oi_linkcount)) {
                ochre_readinodehead(e.od_ino, &child);
            }
            path.resize(f.pathlen);
            if (!inode_known(e.od_ino) &&
                std::binary_search(f.renameddots.begin(), f.renameddots.end(), k)) {
                // Walking it would stop the check on every run: its blocks are already freed.
                report(Level::Recov, "Directory %s: entry %s names an unchecked inode (removed)",
                       shownpath().c_str(), e.od_name);
                e.od_ino = 0;
                e.od_name[0] = '\0';
                f.changed = true;
                continue;
            }
            path += '/';
            path += entryname(e);
            if (child.oi_type == OCHRE_TYPE_FILE || child.oi_type == OCHRE_TYPE_DIR) {
                if (inode_recordedtype(e.od_ino) != child.oi_type) {
                    report(Level::Unrecov, "Object %s: inode changed during check (NOT FIXED)",
                           shownpath().c_str());
                    continue;
                }
            }
            if (child.oi_type == OCHRE_TYPE_FILE) {
                inode_addlink(e.od_ino);
            } else if (child.oi_type == OCHRE_TYPE_DIR) {
                uint32_t self = f.ino;
                if (pass2_dir(e.od_ino, self) == 1) {
                    report(Level::Recov, "Directory %s: Crosslink to other directory (removed)",
                           shownpath().c_str());
                    e.od_ino = 0;
                    e.od_name[0] = '\0';
                    f.changed = true;
                } else {
                    // The child always completes with 0: count it now.
                    f.subdirs++;
                    descended = true;
                    break;
                }
            } else {
                report(Level::Recov, "Object %s: Invalid inode type %u (removed)",
                       shownpath().c_str(), static_cast<unsigned>(child.oi_type));
                e.od_ino = 0;
                e.od_name[0] = '\0';
                f.changed = true;
            }
        }
        if (descended) {
            continue;
        }
        path.resize(f.pathlen);
        finishdir(f);
        stack.pop_back();
        if (!stack.empty()) {
            path.resize(stack.back().pathlen);
        }
    }
    std::deque<DirFrame>().swap(stack);
}
