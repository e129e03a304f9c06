// Changes to the tree and its names: creating, linking, removing and renaming entries, the
// name rules and the volume name.
#include "volimpl.h"

#include "ochrenames.h"

#include <cerrno>
#include <cstring>

namespace ochre::vol {

using namespace impl;

// Turns the verdict on a name into an error with a message. prepare calls it for each change,
// while vol_lookupat applies only its own length test.
Status vol_checkname(std::string_view name) {
    switch (nameverdict(name)) {
    case NameVerdict::EMPTY:
        return fail(EINVAL, "empty name");
    case NameVerdict::TOO_LONG:
        return fail(ENAMETOOLONG,
                    quoted(name) + ": name longer than " + std::to_string(VOL_MAXNAME) + " bytes");
    case NameVerdict::RESERVED:
        return fail(EINVAL, quoted(name) + ": reserved name");
    case NameVerdict::BAD_BYTE:
        return fail(EINVAL, quoted(name) + ": a name cannot hold ':', '/' or a NUL byte");
    case NameVerdict::OK:
        break;
    }
    return ok();
}

// The same for volume names, used by both vol_format and vol_setlabel before they copy the label
// into its fixed field. Unlike for entry names, there is no error for an empty one.
Status vol_checklabel(std::string_view label) {
    switch (labelverdict(label)) {
    case LabelVerdict::TOO_LONG:
        return fail(ENAMETOOLONG, quoted(label) + ": volume name longer than " +
                                      std::to_string(VOL_MAXLABEL) + " bytes");
    case LabelVerdict::BAD_BYTE:
        return fail(EINVAL, quoted(label) + ": a volume name cannot hold ':', '/' or a NUL byte");
    case LabelVerdict::OK:
        break;
    }
    return ok();
}

std::string vol_escape(std::string_view name) {
    return escapename(name);
}

// The directory entry is written last, after data, pointers and inode, so a failure before that
// leaves no name leading to a half-written file.
Status vol_create(Volume &vol, uint32_t dir, std::string_view name, const void *data, size_t len,
                  uint32_t *ino) {
    Map dm;
    Found f;
    VOL_TRY(prepare(vol, dir, name, &dm, &f));
    if (f.found) {
        return named(EEXIST, name);
    }
    // Must come before the length is narrowed to 32 bits for the inode.
    if (len > VOL_MAXFILE) {
        return fail(EFBIG, quoted(name) + ": " + std::to_string(len) +
                               " bytes is more than a file holds (" + std::to_string(VOL_MAXFILE) +
                               ")");
    }
    uint32_t grow;
    // Asked before the claim, so a full directory is refused with nothing taken, and one claim
    // covers both the file and the directory.
    VOL_TRY(growneed(vol, dm, f, &grow));
    uint32_t nb = blocksfor(len);
    // The 1 is the inode. Three data blocks without an indirect block make need 4; with grow 1,
    // blocks[0] is the inode, blocks[1] to blocks[3] the data and blocks[4] the directory's.
    auto need = static_cast<uint32_t>(1 + withindirect(nb));
    std::vector<uint32_t> blocks;
    VOL_TRY(claim(vol, need + grow, &blocks, {&dm}));
    // blocks: inode, data..., [indirect], then the directory's.
    Map fm;
    fm.ino = blocks[0];
    fm.inode = {};
    fm.inode.oi_size = static_cast<uint32_t>(len);
    fm.inode.oi_type = OCHRE_TYPE_FILE;
    fm.inode.oi_linkcount = 1;
    VOL_TRY(writedata(vol, static_cast<const uint8_t *>(data), len, &blocks[1]));
    for (uint32_t j = 0; j < nb; j++) {
        fm.set(j, blocks[1 + j]);
    }
    if (needsindirect(nb)) {
        fm.inode.oi_indirect = blocks[1 + nb];
        VOL_TRY(storeindirect(vol, fm.ino, fm.inode.oi_indirect, fm.ind));
    }
    VOL_TRY(storeinode(vol, fm.ino, fm.inode));
    std::vector<uint32_t> dirblocks(blocks.begin() + need, blocks.end());
    VOL_TRY(diradd(vol, dm, f, name, fm.ino, dirblocks, 0));
    if (ino != nullptr) {
        *ino = fm.ino;
    }
    return ok();
}

// Writes the new directory's entry block, then its inode, and only then the name in the parent.
Status vol_mkdir(Volume &vol, uint32_t dir, std::string_view name, uint32_t *ino) {
    Map dm;
    Found f;
    VOL_TRY(prepare(vol, dir, name, &dm, &f));
    if (f.found) {
        return named(EEXIST, name);
    }
    // The parent gains a link from the child's "..", so its count must have room.
    if (dm.inode.oi_linkcount >= VOL_MAXLINKS) {
        return named(EMLINK, name);
    }
    uint32_t grow;
    VOL_TRY(growneed(vol, dm, f, &grow));
    std::vector<uint32_t> blocks;
    // Two blocks for the new directory, its inode and its entries, then what the parent needs to
    // grow.
    VOL_TRY(claim(vol, 2 + grow, &blocks, {&dm}));
    uint8_t buf[BS];
    newdirblock(buf, blocks[0], dir);
    VOL_TRY(writeblock(vol, blocks[1], buf, blocks[0]));
    ochre_inode in{};
    in.oi_size = BS;
    in.oi_type = OCHRE_TYPE_DIR;
    // One link for the entry in the parent and one for its own ".".
    in.oi_linkcount = 2;
    in.oi_direct[0] = blocks[1];
    VOL_TRY(storeinode(vol, blocks[0], in));
    std::vector<uint32_t> dirblocks(blocks.begin() + 2, blocks.end());
    VOL_TRY(diradd(vol, dm, f, name, blocks[0], dirblocks, 1));
    if (ino != nullptr) {
        *ino = blocks[0];
    }
    return ok();
}

// Once all checks have passed, clears the entry, lowers the parent's count and frees the directory
// last, so that no entry names blocks already given back.
Status vol_rmdir(Volume &vol, uint32_t dir, std::string_view name) {
    Map dm;
    Found f;
    VOL_TRY(findvictim(vol, dir, name, &dm, &f));
    // findvictim has refused "." and "..", so this catches a stray entry under another name that
    // leads to the root.
    if (f.ino == OCHRE_ROOTDIR_INO) {
        return named(EBUSY, name);
    }
    Map cm;
    VOL_TRY(loadmap(vol, f.ino, &cm));
    if (cm.inode.oi_type != OCHRE_TYPE_DIR) {
        return named(ENOTDIR, name);
    }
    uint32_t count;
    // A hole in the directory makes this fail, so entries that cannot be seen do not pass for an
    // empty directory.
    VOL_TRY(direntries(vol, f.ino, &count));
    if (count != 0) {
        return named(ENOTEMPTY, name);
    }
    VOL_TRY(soledir(vol, dm, name, f.slot, cm));
    Drop drop;
    VOL_TRY(plandrop(vol, cm, &drop));
    VOL_TRY(writeslot(vol, dir, f.slot, 0, {}));
    // dm.inode is still current, as writeslot changes only the entry block. The count is not taken
    // below the 2 a directory starts with.
    if (dm.inode.oi_linkcount > 2) {
        dm.inode.oi_linkcount--;
        VOL_TRY(storeinode(vol, dir, dm.inode));
    }
    return dodrop(vol, drop);
}

// Removes a file's name. The drop is planned while the entry still stands, so a failure in
// planning changes nothing, and it is carried out only after the entry is gone.
Status vol_unlink(Volume &vol, uint32_t dir, std::string_view name) {
    Map dm;
    Found f;
    VOL_TRY(findvictim(vol, dir, name, &dm, &f));
    Map fm;
    VOL_TRY(loadmap(vol, f.ino, &fm));
    if (fm.inode.oi_type != OCHRE_TYPE_FILE) {
        return named(EISDIR, name);
    }
    Drop drop;
    VOL_TRY(plandrop(vol, fm, &drop));
    // Inode 0 makes the slot empty, and dirscan can offer it to a later entry.
    VOL_TRY(writeslot(vol, dir, f.slot, 0, {}));
    return dodrop(vol, drop);
}

// Gives a file a second name. The type is tested before the name, so a directory gets EPERM even
// when the name is taken.
Status vol_link(Volume &vol, uint32_t ino, uint32_t dir, std::string_view name) {
    Map dm;
    Found f;
    VOL_TRY(prepare(vol, dir, name, &dm, &f));
    Map fm;
    VOL_TRY(loadmap(vol, ino, &fm));
    ochre_inode &in = fm.inode;
    if (in.oi_type != OCHRE_TYPE_FILE) {
        return fail(EPERM, quoted(name) + ": a directory cannot have another link");
    }
    if (f.found) {
        return named(EEXIST, name);
    }
    if (in.oi_linkcount >= VOL_MAXLINKS) {
        return named(EMLINK, name);
    }
    uint32_t grow;
    VOL_TRY(growneed(vol, dm, f, &grow));
    std::vector<uint32_t> blocks;
    VOL_TRY(claim(vol, grow, &blocks, {&dm, &fm}));
    // The count first: a count above the entries is what the checker lowers, never a reason
    // to free anything.
    in.oi_linkcount++;
    VOL_TRY(storeinode(vol, ino, in));
    return diradd(vol, dm, f, name, ino, blocks, 0);
}

// Does every check and claim first, then writes. In a move or replacement the new name is written
// before the old one is cleared, so a stop between them leaves two names rather than none.
Status vol_rename(Volume &vol, uint32_t fromdir, std::string_view fromname, uint32_t todir,
                  std::string_view toname) {
    Map fdm;
    Found src;
    VOL_TRY(findvictim(vol, fromdir, fromname, &fdm, &src));
    // findvictim checked only the old name.
    VOL_TRY(vol_checkname(toname));
    Map sm;
    VOL_TRY(loadmap(vol, src.ino, &sm));
    bool isdir = sm.inode.oi_type == OCHRE_TYPE_DIR;
    Map tdm;
    VOL_TRY(requiredir(vol, todir, &tdm));
    Found dst;
    VOL_TRY(dirscan(vol, tdm, toname, &dst));
    if (dst.found && dst.ino == src.ino) {
        return ok(); // two names of one file, or a name onto itself: nothing to do
    }
    bool samedir = fromdir == todir;
    Found srcdotdot;
    if (isdir) {
        bool below;
        // True also when todir is the source itself. Moving a into a/b would cut both off from the
        // root in a cycle.
        VOL_TRY(isbelow(vol, todir, src.ino, &below));
        if (below) {
            return fail(EINVAL, quoted(fromname) + ": cannot move a directory into itself");
        }
        // Within one directory ".." stays right; a move to another needs its slot for the rewrite
        // below.
        if (!samedir) {
            VOL_TRY(dotdotnames(vol, sm, fromname, fromdir, &srcdotdot));
        }
    }
    bool dstdir = false;
    Drop drop;
    if (dst.found) {
        Map dm;
        VOL_TRY(loadmap(vol, dst.ino, &dm));
        dstdir = dm.inode.oi_type == OCHRE_TYPE_DIR;
        if (dstdir && !isdir) {
            return named(EISDIR, toname);
        }
        if (!dstdir && isdir) {
            return named(ENOTDIR, toname);
        }
        // A directory being replaced must pass the same tests as one removed by vol_rmdir.
        if (dstdir) {
            uint32_t count;
            VOL_TRY(direntries(vol, dst.ino, &count));
            if (count != 0) {
                return named(ENOTEMPTY, toname);
            }
            VOL_TRY(soledir(vol, tdm, toname, dst.slot, dm));
        }
        VOL_TRY(plandrop(vol, dm, &drop));
    }
    // Subdirectory counts: todir gains the source and loses a replaced directory; fromdir
    // loses the source.
    int todelta = (isdir ? 1 : 0) - (dstdir ? 1 : 0);
    int fromdelta = isdir ? -1 : 0;
    // One directory gets one combined change: a plain rename of a directory gives 1 - 1 = 0, one
    // that replaces an empty directory 0 - 1 = -1.
    if (samedir) {
        todelta += fromdelta;
        fromdelta = 0;
    }
    if (todelta > 0 && tdm.inode.oi_linkcount >= VOL_MAXLINKS) {
        return named(EMLINK, toname);
    }
    uint32_t grow = 0;
    std::vector<uint32_t> blocks;
    // Only a move to a new name in another directory needs a slot; the other cases reuse one that
    // exists.
    if (!dst.found && !samedir) {
        VOL_TRY(growneed(vol, tdm, dst, &grow));
        VOL_TRY(claim(vol, grow, &blocks, {&tdm, &fdm, &sm}));
    }

    if (dst.found) {
        // The new name takes the source's inode in one write, then the old name goes.
        VOL_TRY(writeslot(vol, todir, dst.slot, src.ino, toname));
        // Both slots can share a block: writeslot reads it afresh each time, so this keeps the
        // entry just written.
        VOL_TRY(writeslot(vol, fromdir, src.slot, 0, {}));
    } else if (samedir) {
        VOL_TRY(writeslot(vol, fromdir, src.slot, src.ino, toname));
    } else {
        VOL_TRY(diradd(vol, tdm, dst, toname, src.ino, blocks, todelta));
        // diradd has already stored this change with the inode; leaving it set would count it
        // twice.
        todelta = 0;
        VOL_TRY(writeslot(vol, fromdir, src.slot, 0, {}));
    }
    if (isdir && !samedir) {
        VOL_TRY(writeslot(vol, src.ino, srcdotdot.slot, todir, ".."));
    }
    if (todelta != 0) {
        // adjustlinks loads the inode again instead of using the copies read before the writes.
        VOL_TRY(adjustlinks(vol, todir, todelta));
    }
    if (fromdelta != 0) {
        VOL_TRY(adjustlinks(vol, fromdir, fromdelta));
    }
    // The replaced file or directory goes last, when its entry already names the source.
    return dst.found ? dodrop(vol, drop) : ok();
}

std::string vol_label(const Volume &vol) {
    // The length is bounded by the field, as a name may fill it without a closing NUL.
    return std::string(vol.sb.sb_volname, strnlen(vol.sb.sb_volname, OCHRE_VOLNAME_SIZE));
}

Status vol_setlabel(Volume &vol, std::string_view label) {
    VOL_TRY(requirewritable(vol));
    VOL_TRY(vol_checklabel(label));
    ochre_superblock sb = vol.sb;
    // Without clearing, "data" written over "archive" would read back as "dataive".
    std::memset(sb.sb_volname, 0, sizeof sb.sb_volname);
    std::memcpy(sb.sb_volname, label.data(), label.size());
    ochre_superblock disk = sb;
    convert(disk);
    Status st = writeblock(vol, 0, &disk, 0);
    // The copy in memory changes only after the write succeeds, so a failed write leaves vol_label
    // returning the old name.
    if (st.ok()) {
        vol.sb = sb;
    }
    return st;
}

} // namespace ochre::vol
