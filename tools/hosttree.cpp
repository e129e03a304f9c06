/*
 * Copies file trees between the host and a volume. Scanning turns host paths into a flat list of
 * nodes, each parent ahead of its children, and keeps running totals of files, bytes and blocks.
 * Those totals let a caller size a new volume and let the import refuse a copy that will not fit
 * before it writes anything. The import then creates the nodes in list order, so it needs a
 * finished scan. The export goes the other way through callbacks given to vol_walk, which share
 * the path of the walk and the record of files already copied.
 */
#include "hosttree.h"

#include "ochreformat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace ochre::vol {

namespace {

constexpr uint32_t BS = OCHRE_BLOCKSIZE;

Status fail(int error, std::string message) {
    return {error, std::move(message)};
}

// Takes the error as an argument so that a caller can save errno before a close() that might
// change it.
Status hostfail(const std::string &path, int error) {
    return fail(error, vol_escape(path) + ": " + strerror(error));
}

uint64_t blocksfor(uint64_t bytes) {
    return ochre::datablocks(bytes);
}

// Blocks of an inode with this many data blocks: the inode, the data, the indirect block.
uint64_t inodeblocks(uint64_t data) {
    return 1 + ochre::withindirect(data);
}

// The count passed in leaves out two slots, the same two that filldirs sets aside with
// VOL_MAXENTRIES - 2, so they are added back before rounding up to blocks.
uint64_t dirblocks(uint64_t entries) {
    return inodeblocks(blocksfor((entries + 2) * OCHRE_DIRENTRY_SIZE));
}

// A host file is known by device and inode number together, as inode numbers repeat from one file
// system to the next.
struct HostId {
    uint64_t dev, ino;
    bool operator==(const HostId &) const = default;
};
struct HostIdHash {
    size_t operator()(const HostId &id) const {
        return std::hash<uint64_t>()(id.ino * 31 + id.dev);
    }
};

// Makes every later name of a host file seen before a link to its first node, over the whole
// tree, so that links between separately scanned tops are found too.
Status resolvelinks(HostTree &tree) {
    // Maps each host file to the index of its first node and the number of names met so far. Nodes
    // are visited in index order, so a link refers back to an earlier node, which host_import
    // relies on.
    std::unordered_map<HostId, std::pair<uint32_t, uint32_t>, HostIdHash> first;
    for (uint32_t i = 0; i < tree.nodes.size(); i++) {
        HostNode &n = tree.nodes[i];
        // addnode records the host inode just for files with more than one link; zero here means
        // there is nothing to match.
        if (n.dir || n.hostino == 0) {
            continue;
        }
        auto [it, fresh] = first.try_emplace(HostId{n.hostdev, n.hostino}, i, 1u);
        if (fresh) {
            continue;
        }
        // The count starts at 1 for the first name and is built afresh on each call, so names from
        // earlier scans are included.
        if (++it->second.second > VOL_MAXLINKS) {
            return fail(EMLINK, vol_escape(n.path) + ": more than " + std::to_string(VOL_MAXLINKS) +
                                    " links");
        }
        // The scan counted this name as a file of its own, so its share is taken out again. Three
        // names of one 1000-byte file go from 3 files and 3000 bytes to 1 and 1000. A node linked
        // by an earlier call has had this done already and must not be subtracted twice.
        if (n.linkof == HOST_NONE) {
            n.linkof = it->second.first;
            tree.files--;
            tree.bytes -= n.size;
            tree.blocks -= inodeblocks(blocksfor(n.size));
        }
    }
    return {};
}

// Checks one host object and appends its node; a directory is left for the caller to fill.
Status addnode(HostTree &tree, const std::string &path, const std::string &name, uint32_t parent,
               const struct stat &st) {
    // All checks come before the totals change and the node is appended, so a refused object
    // leaves the tree as it was.
    Status s = vol_checkname(name);
    if (!s.ok()) {
        std::string why = s.error == ENAMETOOLONG
                              ? "name longer than " + std::to_string(VOL_MAXNAME) + " bytes"
                              : "name holds ':' or is reserved";
        return fail(s.error, vol_escape(path) + ": " + why);
    }
    HostNode n;
    n.path = path;
    n.name = name;
    n.parent = parent;
    // A directory's blocks are not added here, since they depend on its number of entries;
    // filldirs adds them once it has read the names.
    if (S_ISDIR(st.st_mode)) {
        n.dir = true;
        tree.dirs++;
    } else if (S_ISREG(st.st_mode)) {
        // Must come before the cast below, which would silently cut a larger size down to 32 bits.
        if (st.st_size > VOL_MAXFILE) {
            return fail(EFBIG, vol_escape(path) + ": " + std::to_string(st.st_size) +
                                   " bytes is more than a file holds (" +
                                   std::to_string(VOL_MAXFILE) + ")");
        }
        n.size = static_cast<uint32_t>(st.st_size);
        // Found now rather than halfway through the copy.
        if (access(path.c_str(), R_OK) != 0) {
            return hostfail(path, errno);
        }
        if (st.st_nlink > 1) {
            n.hostdev = st.st_dev;
            n.hostino = st.st_ino;
        }
        tree.files++;
        tree.bytes += n.size;
        tree.blocks += inodeblocks(blocksfor(n.size));
    } else {
        const char *kind = S_ISLNK(st.st_mode)    ? "a symbolic link"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                           : S_ISFIFO(st.st_mode) ? "a FIFO"
                                                  : "a device";
        return fail(EINVAL, vol_escape(path) + ": " + kind + " cannot be stored on the volume");
    }
    tree.nodes.push_back(std::move(n));
    return {};
}

// Fills the directory node at index and every directory below it, in host name order.
Status filldirs(HostTree &tree, uint32_t top) {
    // An explicit stack of node indices takes the place of recursion, so deep nesting does not use
    // up the call stack.
    std::vector<uint32_t> stack{top};
    while (!stack.empty()) {
        uint32_t d = stack.back();
        stack.pop_back();
        // Copied rather than referenced: addnode appends to tree.nodes, which may move every node
        // in memory.
        std::string path = tree.nodes[d].path;
        DIR *dp = opendir(path.c_str());
        if (dp == nullptr) {
            return hostfail(path, errno);
        }
        std::vector<std::string> names;
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before each call because the string work in the loop may also set it.
        errno = 0;
        while (struct dirent *de = readdir(dp)) {
            std::string nm = de->d_name;
            if (nm != "." && nm != "..") {
                names.push_back(std::move(nm));
            }
            errno = 0;
        }
        // Saved before closedir, which may overwrite it.
        int readerr = errno;
        closedir(dp);
        if (readerr != 0) {
            return hostfail(path, readerr);
        }
        if (names.size() > VOL_MAXENTRIES - 2) {
            return fail(ENOSPC, vol_escape(path) + ": directory holds " +
                                    std::to_string(names.size()) + " entries, more than " +
                                    std::to_string(VOL_MAXENTRIES - 2));
        }
        // readdir gives names in no particular order; sorting makes the node list, and so the
        // order of creation on the volume, repeatable.
        std::sort(names.begin(), names.end());
        tree.nodes[d].entries = static_cast<uint32_t>(names.size());
        tree.blocks += dirblocks(names.size());
        size_t firstchild = tree.nodes.size();
        for (const std::string &nm : names) {
            std::string child = path + "/" + nm;
            struct stat st;
            // lstat does not follow a symbolic link, so addnode sees the link itself and refuses
            // it instead of copying its target.
            if (lstat(child.c_str(), &st) != 0) {
                return hostfail(child, errno);
            }
            Status s = addnode(tree, child, nm, d, st);
            if (!s.ok()) {
                return s;
            }
        }
        // Pushed last to first so that they are popped in name order. With subdirectories a, b and
        // c, a is on top, and everything below a is listed before the contents of b.
        for (size_t i = tree.nodes.size(); i > firstchild; i--) {
            if (tree.nodes[i - 1].dir) {
                stack.push_back(static_cast<uint32_t>(i - 1));
            }
        }
    }
    return {};
}

// Reads the file as it is now: data ends up with the bytes actually read, which can differ from
// n.size if the file changed after the scan.
Status readhost(const HostNode &n, std::string *data) {
    // O_NOFOLLOW makes the open fail if the file has been replaced by a symbolic link since it was
    // scanned.
    int fd = open(n.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return hostfail(n.path, errno);
    }
    // One byte more than a file may hold, so filling past VOL_MAXFILE shows that the file is too
    // large without reading the rest.
    data->resize(VOL_MAXFILE + 1);
    size_t got = 0;
    while (got < data->size()) {
        ssize_t r = read(fd, data->data() + got, data->size() - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            int e = errno;
            close(fd);
            return hostfail(n.path, e);
        }
        if (r == 0) {
            break;
        }
        got += static_cast<size_t>(r);
    }
    close(fd);
    if (got > VOL_MAXFILE) {
        return fail(EFBIG, vol_escape(n.path) + ": grew past " + std::to_string(VOL_MAXFILE) +
                               " bytes while being copied");
    }
    data->resize(got);
    return {};
}

// Makes the host file path, which must not exist, holding the got bytes at data and size
// bytes long. When it cannot be made, *openerr is why and nothing else is done.
Status writehost(const std::string &path, const char *data, size_t got, uint32_t size,
                 int *openerr) {
    // O_EXCL refuses a name that exists. That failure goes out through openerr with an ok status,
    // so that host_export can tell a name already taken from an error while writing.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *openerr = errno;
        return {};
    }
    size_t done = 0;
    while (done < got) {
        ssize_t w = write(fd, data + done, got - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w < 0) {
            int e = errno;
            close(fd);
            return hostfail(path, e);
        }
        done += static_cast<size_t>(w);
    }
    // Past the last addressable block a file can only be a hole.
    if (size > got && ftruncate(fd, size) != 0) {
        int e = errno;
        close(fd);
        return hostfail(path, e);
    }
    // Some file systems report a failed write no earlier than close, so its result counts as part
    // of the copy.
    if (close(fd) != 0) {
        return hostfail(path, errno);
    }
    return {};
}

} // namespace

// Adds one top node, with its subtree if it is a directory. May be called repeatedly on one tree.
// After a failure the tree can hold part of the scan.
Status host_scan(HostTree &tree, const std::string &path, const std::string &name, bool recursive) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return hostfail(path, errno);
    }
    if (S_ISDIR(st.st_mode) && !recursive) {
        return fail(EISDIR, vol_escape(path) + ": is a directory (use -r)");
    }
    Status s = addnode(tree, path, name, HOST_NONE, st);
    // addnode has just appended the top directory, so it is the last node.
    if (s.ok() && S_ISDIR(st.st_mode)) {
        s = filldirs(tree, static_cast<uint32_t>(tree.nodes.size() - 1));
    }
    return s.ok() ? resolvelinks(tree) : s;
}

Status host_scancontents(HostTree &tree, const std::string &dir) {
    struct stat st;
    // Unlike host_scan this follows a symbolic link, so dir may be a link to a directory.
    if (stat(dir.c_str(), &st) != 0) {
        return hostfail(dir, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return hostfail(dir, ENOTDIR);
    }
    // Scan it as a directory node, then make its children the top nodes.
    HostTree inner;
    HostNode top;
    top.path = dir;
    top.dir = true;
    top.parent = HOST_NONE;
    inner.nodes.push_back(top);
    // Scanning into inner leaves the caller's tree untouched if any part of the scan fails.
    Status s = filldirs(inner, 0);
    if (!s.ok()) {
        return s;
    }
    if (inner.nodes[0].entries > VOL_MAXENTRIES - 2) {
        return fail(ENOSPC, vol_escape(dir) + ": too many entries");
    }
    uint32_t base = static_cast<uint32_t>(tree.nodes.size());
    for (size_t i = 1; i < inner.nodes.size(); i++) {
        HostNode n = std::move(inner.nodes[i]);
        // Node 0 of inner is dropped, so index p there becomes p - 1 + base. With base 10, a child
        // of inner node 3 gets parent 12, and a child of node 0 becomes a top node.
        n.parent = n.parent == 0 ? HOST_NONE : n.parent - 1 + base;
        tree.nodes.push_back(std::move(n));
    }
    // filldirs charged blocks for dir itself, which is not copied, so they come off again. The
    // directory count needs no such correction, because node 0 was added without addnode.
    tree.blocks += inner.blocks - dirblocks(inner.nodes[0].entries);
    tree.files += inner.files;
    tree.dirs += inner.dirs;
    tree.bytes += inner.bytes;
    // Links are resolved only after the merge, so that linkof holds indices into tree and not into
    // inner.
    return resolvelinks(tree);
}

// Blocks needed beyond those in tree.blocks: the directory that receives the top nodes, the free
// map, whose size depends on nblocks, and one more.
uint64_t host_overhead(uint32_t nblocks, uint64_t topnodes) {
    return 1 + dirblocks(topnodes) + OCHRE_FREEMAPBLOCKS(nblocks);
}

// The free map grows with the volume and the volume must hold the free map, so the size is worked
// out repeatedly until it stops changing, for at most 8 rounds. The result is not capped and can
// exceed OCHRE_MAXBLOCKS.
uint64_t host_fitblocks(const HostTree &tree) {
    uint64_t tops = std::count_if(tree.nodes.begin(), tree.nodes.end(),
                                  [](const HostNode &n) { return n.parent == HOST_NONE; });
    uint64_t n = VOL_MINBLOCKS;
    for (int round = 0; round < 8; round++) {
        uint32_t asked = static_cast<uint32_t>(std::min<uint64_t>(n, OCHRE_MAXBLOCKS));
        uint64_t need = tree.blocks + host_overhead(asked, tops);
        // Leaves a tenth spare, but at least 64 blocks: a need of 500 gives 564, and 2000 gives
        // 2200.
        uint64_t want = need + std::max<uint64_t>(need / 10, 64);
        if (want == n) {
            break;
        }
        n = want;
    }
    return n;
}

// Names, entry count and free space are all checked before the first write. A failure after that
// ends the copy, and what was already created is not removed here.
Status host_import(Volume &vol, const HostTree &tree, uint32_t dir) {
    if (!vol_writable(vol)) {
        return fail(EROFS, vol_path(vol) + ": the volume is open read-only");
    }
    Stat ds;
    Status s = vol_stat(vol, dir, &ds);
    if (!s.ok()) {
        return s;
    }
    if (ds.type != Type::Dir) {
        return fail(ENOTDIR, "the destination is not a directory");
    }
    std::vector<DirEntry> existing;
    s = vol_readdir(vol, dir, &existing);
    if (!s.ok()) {
        return s;
    }
    std::vector<std::string> names;
    for (const DirEntry &e : existing) {
        names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    uint64_t tops = 0;
    for (const HostNode &n : tree.nodes) {
        if (n.parent != HOST_NONE) {
            continue;
        }
        tops++;
        // Names accepted so far are inserted in sorted position, so this also catches two top
        // nodes of the same name, such as a/x and b/x given together.
        if (std::binary_search(names.begin(), names.end(), n.name)) {
            return fail(EEXIST, vol_escape(n.name) + ": already exists on the volume");
        }
        names.insert(std::upper_bound(names.begin(), names.end(), n.name), n.name);
    }
    // Entry slots in the blocks the directory already has. The min below keeps the subtraction
    // from wrapping if more entries are listed than the size accounts for.
    uint64_t slots = blocksfor(uint64_t{ds.size}) * BS / OCHRE_DIRENTRY_SIZE;
    uint64_t freeslots = slots - std::min<uint64_t>(slots, existing.size());
    if (existing.size() + tops > VOL_MAXENTRIES) {
        return fail(ENOSPC, "the destination directory cannot take " + std::to_string(tops) +
                                " more entries");
    }
    uint64_t grow = 0;
    // Only entries that find no free slot cost blocks: 5 top nodes with 3 free slots charge for 2.
    // Taking the difference of two withindirect totals counts an indirect block just when this
    // growth is what first requires it.
    if (tops > freeslots) {
        uint64_t oldblocks = slots / (BS / OCHRE_DIRENTRY_SIZE);
        uint64_t more = blocksfor((tops - freeslots) * OCHRE_DIRENTRY_SIZE);
        grow = ochre::withindirect(oldblocks + more) - ochre::withindirect(oldblocks);
    }
    StatFs fs = vol_statfs(vol);
    if (tree.blocks + grow > fs.free) {
        return fail(ENOSPC, vol_path(vol) + ": the copy needs " +
                                std::to_string(tree.blocks + grow) + " blocks, " +
                                std::to_string(fs.free) + " are free");
    }
    // Volume inode of each node, by node index. Parents and link targets stand earlier in the
    // list, so their inodes are filled in by the time they are looked up.
    std::vector<uint32_t> inos(tree.nodes.size(), 0);
    std::string data;
    for (size_t i = 0; i < tree.nodes.size(); i++) {
        const HostNode &n = tree.nodes[i];
        uint32_t parent = n.parent == HOST_NONE ? dir : inos[n.parent];
        if (n.dir) {
            s = vol_mkdir(vol, parent, n.name, &inos[i]);
        } else if (n.linkof != HOST_NONE) {
            // A link has no inode of its own; it takes over that of the first name, and no data is
            // read.
            inos[i] = inos[n.linkof];
            s = vol_link(vol, inos[i], parent, n.name);
        } else {
            s = readhost(n, &data);
            if (!s.ok()) {
                return s; // it names the host file already
            }
            s = vol_create(vol, parent, n.name, data.data(), data.size(), &inos[i]);
        }
        if (!s.ok()) {
            s.message = vol_escape(n.path) + ": " + s.message;
            return s;
        }
    }
    return {};
}

// For a directory, entry works out the path and asks to descend, enter makes it on the host, and
// leave drops its path. Files are copied within entry. Damaged items are listed in counts->skipped
// and the copy goes on; other errors end it.
Status host_export(Volume &vol, uint32_t ino, std::string_view from, const std::string &dest,
                   ExportCounts *counts, ExportLinks *links) {
    *counts = {};
    ExportLinks own;
    // Passing the same links to several exports lets a file copied by one become a hard link in
    // the next; without it the record lasts for this call.
    ExportLinks &shared = links != nullptr ? *links : own;
    std::unordered_map<uint32_t, std::string> &linked = shared.first;
    // The path below ino of each directory the walk is in, and of the one it enters next: the
    // host's under dest, the volume's under from.
    std::vector<std::string> rels;
    std::string next;
    auto volpath = [&](const std::string &rel) {
        // Avoids a double slash: from "/" and rel "/a" give "/a", while "/src" and "/a" give
        // "/src/a".
        return from == "/" && !rel.empty() ? rel : std::string(from) + rel;
    };
    // A damaged inode or directory is passed over; anything else ends the copy.
    // Takes s by reference: a status that is not skipped is returned by the caller, whole.
    auto skip = [&](const std::string &rel, const Status &s) {
        if (s.error != EUCLEAN) {
            return false;
        }
        counts->skipped.push_back({volpath(rel), s});
        return true;
    };
    // Below dest, which did not exist, only a second entry of one name in a directory of the
    // volume makes a host path exist already.
    auto duplicate = [&](const std::string &rel, int error) {
        // An empty rel means dest itself, whose existence is a plain error for the caller and no
        // sign of damage.
        if (error == EEXIST && !rel.empty()) {
            return skip(rel, fail(EUCLEAN, "a second entry of this name in its directory"));
        }
        return false;
    };
    std::string data;
    WalkCalls calls;
    calls.entry = [&](const WalkDir &d, const WalkEntry &we, bool *descend) -> Status {
        // The top has no directory above it, so its relative path is empty and its host path is
        // dest itself; rels.back() would have nothing to return there.
        std::string rel = d.up == nullptr ? std::string() : rels.back() + "/" + we.name;
        std::string path = dest + rel;
        uint32_t cur = we.ino;
        const Stat &st = we.st;
        Status s = we.why;
        if (!s.ok()) {
            if (skip(rel, s)) {
                return {};
            }
            return s;
        }
        if (st.type == Type::Dir) {
            // Entered unless one of the exports sharing links copied it: a directory reached
            // again on a damaged volume.
            *descend = true;
            // Kept for enter, which moves it onto rels.
            next = std::move(rel);
            return {};
        }
        if (st.links > 1) {
            auto it = linked.find(cur);
            if (it != linked.end()) {
                // A later name of a copied file becomes a host hard link and adds nothing to the
                // file and byte counts.
                if (link(it->second.c_str(), path.c_str()) != 0) {
                    int e = errno;
                    if (!duplicate(rel, e)) {
                        return hostfail(path, e);
                    }
                }
                return {};
            }
        }
        // The recorded size can exceed what a file can address. Just the addressable part is read,
        // while writehost gets the full size and extends the file to it.
        uint32_t stored = std::min(st.size, VOL_MAXFILE);
        data.resize(stored);
        size_t got;
        s = vol_read(vol, cur, 0, data.data(), stored, &got);
        if (!s.ok()) {
            if (skip(rel, s)) {
                return {};
            }
            return s;
        }
        if (st.links > 1) {
            linked.emplace(cur, path);
        }
        int openerr = 0;
        s = writehost(path, data.data(), got, st.size, &openerr);
        if (openerr != 0) {
            if (duplicate(rel, openerr)) {
                return {};
            }
            return hostfail(path, openerr);
        }
        if (!s.ok()) {
            return s;
        }
        counts->files++;
        counts->bytes += st.size;
        return {};
    };
    // Listed before it is made, so that a directory that cannot be read leaves nothing.
    calls.enter = [&](const WalkDir &, const Status &listed, std::vector<WalkEntry> &es) -> Status {
        // Pushed before the checks below, so that leave has a path to pop even when this directory
        // is passed over.
        const std::string &rel = rels.emplace_back(std::move(next));
        std::string path = dest + rel;
        Status s = listed;
        if (!s.ok()) {
            if (skip(rel, s)) {
                return {};
            }
            return s;
        }
        if (mkdir(path.c_str(), 0755) != 0) {
            int e = errno;
            // Without a directory of its own the entries have nowhere to go, and must not be mixed
            // into whatever holds that name.
            es.clear();
            if (duplicate(rel, e)) {
                return {};
            }
            return hostfail(path, e);
        }
        counts->dirs++;
        std::vector<bool> keep(es.size(), true);
        for (size_t k = es.size(); k-- > 0;) {
            // A '/' in a name would make the joined host path point into some other directory, so
            // the entry is reported and dropped.
            if (es[k].name.find('/') != std::string::npos) {
                skip(rel, fail(EUCLEAN, "entry " + vol_escape(es[k].name) + " holds '/'"));
                keep[k] = false;
            }
        }
        // Closes the gaps in place and keeps the order: if the second of three entries is dropped,
        // the third moves to index 1 and the list shrinks to 2. The kept != k test avoids moving
        // an entry onto itself.
        size_t kept = 0;
        for (size_t k = 0; k < es.size(); k++) {
            if (keep[k] && kept != k) {
                es[kept] = std::move(es[k]);
            }
            kept += keep[k];
        }
        es.resize(kept);
        return {};
    };
    calls.leave = [&](const WalkDir &) {
        rels.pop_back();
        return Status{};
    };
    WalkOptions opt;
    opt.top = std::string(from);
    // Held in shared so that, when links is given, directories entered by one export are known to
    // the next.
    opt.entered = &shared.dirs;
    return vol_walk(vol, ino, calls, opt);
}

} // namespace ochre::vol
