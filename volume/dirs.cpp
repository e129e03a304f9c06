// Directories: finding, adding and listing entries, the checks a change of the tree makes
// first, and lookups by name and path.
#include "volimpl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace ochre::vol {

namespace impl {

namespace {

std::string dirnamed(std::string_view name, uint32_t ino) {
    return quoted(name) + ": directory inode " + std::to_string(ino);
}

} // namespace

Status requiredir(Volume &v, uint32_t dir, Map *m) {
    VOL_TRY(loadmap(v, dir, m));
    if (m->inode.oi_type != OCHRE_TYPE_DIR) {
        return fail(ENOTDIR, "inode " + std::to_string(dir) + ": " + strerror(ENOTDIR));
    }
    return ok();
}

// Looks for name among the directory's entries, noting the first empty slot on the way. A hole
// in the directory is damage: the checker warns about it on every run.
Status dirscan(Volume &v, Map &m, std::string_view name, Found *f) {
    *f = {};
    uint32_t n = m.inode.oi_size / OCHRE_DIRENTRY_SIZE;
    for (uint32_t k = 0; k * EPB < n; k++) {
        uint32_t b = 0;
        VOL_TRY(m.get(v, k, &b));
        if (b == 0) {
            return damaged(m.ino, "hole in the directory at block " + std::to_string(k));
        }
        uint8_t raw[BS];
        VOL_TRY(readmeta(v, b, m.ino, raw));
        uint32_t lim = std::min(EPB, n - k * EPB);
        for (uint32_t s = 0; s < lim; s++) {
            uint32_t ino = direntryino(raw, s);
            if (ino == 0) {
                if (!f->havefree) {
                    f->havefree = true;
                    f->freeslot = {k * EPB + s, b};
                }
                continue;
            }
            if (direntryname(raw, s) == name) {
                f->found = true;
                f->slot = {k * EPB + s, b};
                f->ino = ino;
                return ok();
            }
        }
    }
    return ok();
}

// Writes entry slot of directory dir.
Status writeslot(Volume &v, uint32_t dir, Slot slot, uint32_t ino, std::string_view name) {
    uint8_t buf[BS];
    VOL_TRY(readmeta(v, slot.block, dir, buf));
    putdirentry(buf, slot.index % EPB, ino, ino != 0 ? name : std::string_view());
    return writeblock(v, slot.block, buf, dir);
}

// Blocks a new entry in the directory needs: 0 when a slot is free, 1 for a new directory
// block, 2 when that block also needs the indirect block. ENOSPC when the directory is full.
Status growneed(Volume &v, Map &m, const Found &f, uint32_t *need) {
    uint32_t n = m.inode.oi_size / OCHRE_DIRENTRY_SIZE;
    *need = 0;
    if (f.havefree || n % EPB != 0) {
        return ok();
    }
    if (n >= VOL_MAXENTRIES) {
        return fail(ENOSPC, "directory inode " + std::to_string(m.ino) + " is full (" +
                                std::to_string(VOL_MAXENTRIES) + " entries)");
    }
    bool inindirect = ptrslot(n / EPB).indirect;
    if (inindirect) {
        VOL_TRY(m.load(v)); // diradd needs it: a damaged one is found before anything is claimed
    }
    *need = (inindirect && m.inode.oi_indirect == 0) ? 2 : 1;
    return ok();
}

// Adds the entry using blocks (as many as growneed said, already claimed). The directory's inode
// is written last, with linkdelta added to its link count; it is written even when nothing
// else about it changed if linkdelta is not 0.
Status diradd(Volume &v, Map &m, const Found &f, std::string_view name, uint32_t ino,
              const std::vector<uint32_t> &blocks, int linkdelta) {
    uint32_t n = m.inode.oi_size / OCHRE_DIRENTRY_SIZE;
    bool inodechanged = linkdelta != 0;
    if (f.havefree) {
        VOL_TRY(writeslot(v, m.ino, f.freeslot, ino, name));
    } else if (n % EPB != 0) {
        uint32_t b = 0;
        VOL_TRY(m.get(v, n / EPB, &b));
        if (b == 0) {
            return damaged(m.ino, "hole in the directory");
        }
        // The size grows to the block's end: the slots past the old size become empty ones,
        // whatever another program left in them.
        uint8_t buf[BS];
        VOL_TRY(readmeta(v, b, m.ino, buf));
        uint32_t first = n % EPB;
        std::memset(buf + first * OCHRE_DIRENTRY_SIZE, 0, (EPB - first) * OCHRE_DIRENTRY_SIZE);
        putdirentry(buf, first, ino, name);
        VOL_TRY(writeblock(v, b, buf, m.ino));
        m.inode.oi_size = (n / EPB + 1) * BS;
        inodechanged = true;
    } else {
        uint32_t k = n / EPB;
        uint8_t buf[BS] = {};
        putdirentry(buf, 0, ino, name);
        VOL_TRY(writeblock(v, blocks.at(0), buf, m.ino));
        if (ptrslot(k).indirect) {
            VOL_TRY(m.load(v));
            uint32_t iblock = m.inode.oi_indirect;
            if (iblock == 0) {
                iblock = blocks.at(1);
                m.ind = {};
            }
            m.set(k, blocks.at(0));
            VOL_TRY(storeindirect(v, m.ino, iblock, m.ind));
            m.inode.oi_indirect = iblock;
        } else {
            m.set(k, blocks.at(0));
        }
        m.inode.oi_size = (k + 1) * BS;
        inodechanged = true;
    }
    if (inodechanged) {
        m.inode.oi_linkcount = static_cast<uint16_t>(m.inode.oi_linkcount + linkdelta);
        return storeinode(v, m.ino, m.inode);
    }
    return ok();
}

Status dirlist(Volume &v, Map &m, std::vector<Entry> *out, bool stopathole) {
    uint32_t n = m.inode.oi_size / OCHRE_DIRENTRY_SIZE;
    for (uint32_t k = 0; k * EPB < n; k++) {
        uint32_t b = 0;
        VOL_TRY(m.get(v, k, &b));
        if (b == 0) {
            if (stopathole) {
                return damaged(m.ino, "hole in the directory at block " + std::to_string(k));
            }
            continue;
        }
        uint8_t raw[BS];
        VOL_TRY(readmeta(v, b, m.ino, raw));
        uint32_t lim = std::min(EPB, n - k * EPB);
        for (uint32_t s = 0; s < lim; s++) {
            uint32_t ino = direntryino(raw, s);
            if (ino == 0) {
                continue;
            }
            out->push_back({{k * EPB + s, b}, ino, std::string(direntryname(raw, s))});
        }
    }
    return ok();
}

// Looks up name in directory dir for a change: the name must be valid, the directory a
// directory.
Status prepare(Volume &v, uint32_t dir, std::string_view name, Map *m, Found *f) {
    VOL_TRY(requirewritable(v));
    VOL_TRY(vol_checkname(name));
    VOL_TRY(requiredir(v, dir, m));
    return dirscan(v, *m, name, f);
}

// The entry named name in dir, for removal: it must exist and not be "." or "..".
Status findvictim(Volume &v, uint32_t dir, std::string_view name, Map *dm, Found *f) {
    if (name == "." || name == "..") {
        return fail(EINVAL, quoted(name) + ": cannot remove or move \".\" or \"..\"");
    }
    VOL_TRY(prepare(v, dir, name, dm, f));
    if (!f->found) {
        return named(ENOENT, name);
    }
    return ok();
}

Status direntries(Volume &v, uint32_t dir, uint32_t *count) {
    Map m;
    VOL_TRY(requiredir(v, dir, &m));
    std::vector<Entry> es;
    Status st = dirlist(v, m, &es, true);
    *count = 0;
    for (const Entry &e : es) {
        if (e.name != "." && e.name != "..") {
            (*count)++;
        }
    }
    return st;
}

Status adjustlinks(Volume &v, uint32_t ino, int delta) {
    ochre_inode in;
    VOL_TRY(loadinode(v, ino, &in));
    in.oi_linkcount = static_cast<uint16_t>(in.oi_linkcount + delta);
    return storeinode(v, ino, in);
}

// A directory cm that leaves its entry name in directory parent, moved or removed, takes its
// ".." and one subdirectory of parent's link count with it: its ".." must name parent.
Status dotdotnames(Volume &v, Map &cm, std::string_view name, uint32_t parent, Found *dd) {
    VOL_TRY(dirscan(v, cm, "..", dd));
    if (!dd->found) {
        return unclean(dirnamed(name, cm.ino) + " has no \"..\" entry");
    }
    if (dd->ino != parent) {
        return unclean(dirnamed(name, cm.ino) + ": its \"..\" names inode " +
                       std::to_string(dd->ino) + ", not inode " + std::to_string(parent) +
                       " that holds this entry");
    }
    return ok();
}

// Whether the empty directory cm, named name at slot of dm, may be freed: nothing else that
// can be seen cheaply still names it. Its ".." names dm, no other entry of dm names it, and
// its link count counts no name beyond that entry and its ".". A second name in another
// directory, with a right link count, is seen only when it is that name that goes.
Status soledir(Volume &v, Map &dm, std::string_view name, Slot slot, Map &cm) {
    Found dd;
    VOL_TRY(dotdotnames(v, cm, name, dm.ino, &dd));
    std::vector<Entry> es;
    VOL_TRY(dirlist(v, dm, &es, true));
    for (const Entry &e : es) {
        if (e.ino == cm.ino && e.slot.index != slot.index && e.name != ".") {
            return unclean(dirnamed(name, cm.ino) + " is also named \"" + quoted(e.name) + "\"" +
                           " in inode " + std::to_string(dm.ino));
        }
    }
    if (cm.inode.oi_linkcount > 2) {
        return unclean(dirnamed(name, cm.ino) + " has link count " +
                       std::to_string(cm.inode.oi_linkcount) + ", more names than its entry");
    }
    return ok();
}

// Whether directory inner is dir itself or lies below it, following ".." up to the root. Each
// step must agree with the entries, the directory a ".." names holding an entry for the one
// below: else the answer is a guess, and a move on a wrong guess makes a cycle.
Status isbelow(Volume &v, uint32_t inner, uint32_t dir, bool *below) {
    *below = false;
    std::unordered_set<uint32_t> seen;
    for (uint32_t cur = inner; cur != OCHRE_ROOTDIR_INO;) {
        if (cur == dir) {
            *below = true;
            return ok();
        }
        if (!seen.insert(cur).second) {
            return unclean("directory inode " + std::to_string(inner) +
                           ": its \"..\" entries form a loop");
        }
        Map m;
        VOL_TRY(requiredir(v, cur, &m));
        Found f;
        VOL_TRY(dirscan(v, m, "..", &f));
        if (!f.found) {
            return unclean("directory inode " + std::to_string(cur) + " has no \"..\" entry");
        }
        Map pm;
        VOL_TRY(loadmap(v, f.ino, &pm));
        uint32_t named = 0;
        if (pm.inode.oi_type == OCHRE_TYPE_DIR) {
            VOL_TRY(namedin(
                v, pm, [&](uint32_t ino) { return ino == cur; }, &named));
        }
        if (named == 0) {
            return unclean("directory inode " + std::to_string(cur) + ": its \"..\" names inode " +
                           std::to_string(f.ino) + ", which holds no entry for it");
        }
        cur = f.ino;
    }
    *below = dir == OCHRE_ROOTDIR_INO;
    return ok();
}

} // namespace impl

using namespace impl;

Status vol_lookupat(Volume &vol, uint32_t dir, std::string_view name, uint32_t *ino) {
    Map m;
    VOL_TRY(requiredir(vol, dir, &m));
    if (name.empty() || name.size() > VOL_MAXNAME) {
        return named(name.empty() ? ENOENT : ENAMETOOLONG, name);
    }
    Found f;
    VOL_TRY(dirscan(vol, m, name, &f));
    if (!f.found) {
        return named(ENOENT, name);
    }
    *ino = f.ino;
    return ok();
}

Status vol_lookup(Volume &vol, std::string_view path, uint32_t *ino) {
    uint32_t cur = OCHRE_ROOTDIR_INO;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view comp = path.substr(pos, end - pos);
        pos = end + 1;
        if (comp.empty()) {
            continue;
        }
        Status st = vol_lookupat(vol, cur, comp, &cur);
        if (!st.ok()) {
            if (st.error == ENOENT || st.error == ENOTDIR || st.error == ENAMETOOLONG) {
                st.message = quoted(path) + ": " + strerror(st.error);
            }
            return st;
        }
    }
    *ino = cur;
    return ok();
}

Status vol_readdir(Volume &vol, uint32_t dir, std::vector<DirEntry> *entries) {
    Map m;
    VOL_TRY(requiredir(vol, dir, &m));
    std::vector<Entry> es;
    VOL_TRY(dirlist(vol, m, &es, false));
    entries->clear();
    entries->reserve(es.size());
    for (Entry &e : es) {
        entries->push_back({e.ino, std::move(e.name)});
    }
    return ok();
}

} // namespace ochre::vol
