/*
 * Builds a consistent volume image from a tree held in memory. Directories, files and links become
 * node and entry records, and build() turns those into a file: it counts blocks, settles the
 * bitmap size, numbers the inodes, then writes the blocks in ascending order through a window
 * buffer. Nodes are named by their index in one vector, so a handle stays valid as the tree grows,
 * and a directory's entries form a linked list inside a shared entry vector. Bad names and targets
 * are refused when added; duplicate names, too many links and a volume of the wrong size only in
 * build().
 */
#include "kit_builder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include "ochrecodec.h"
#include "ochrenames.h"

namespace kit {

namespace {

void check_name(std::string_view name) {
    if (ochre::nameverdict(name) != ochre::NameVerdict::OK) {
        throw std::invalid_argument("invalid entry name \"" + std::string(name) + "\"");
    }
}

uint32_t blocks_for(uint64_t bytes) {
    return static_cast<uint32_t>(ochre::datablocks(bytes));
}

// Sets the bits of blocks first to last - 1 that fall in bitmap block `index`, whose bytes
// are at map.
void set_bits(uint8_t *map, uint64_t index, uint64_t first, uint64_t last) {
    // Bits outside this block's range are cut off; a range that lies wholly elsewhere leaves first
    // >= last and the loop does nothing. So the caller can pass the same range for every bitmap
    // block.
    uint64_t lo = index * OCHRE_FREEMAPBITS;
    uint64_t hi = lo + OCHRE_FREEMAPBITS;
    first = std::max(first, lo);
    last = std::min(last, hi);
    for (uint64_t b = first; b < last;) {
        uint64_t bit = b - lo;
        // Whole bytes are filled at once. For blocks 0 to 19 two bytes are set, b moves to 16, and
        // the last four bits are set one by one.
        if (bit % 8 == 0 && last - b >= 8) {
            uint64_t whole = (last - b) / 8;
            std::memset(map + ochre::bitbyte(bit), 0xFF, whole);
            b += whole * 8;
        } else {
            ochre::setbit(map, bit);
            b++;
        }
    }
}

// Writes an image front to back through a window of blocks, so that building a large volume
// costs a few big writes. Blocks must be asked for in ascending order; those never asked for
// stay holes of the file, which reads as zeros.
class BlockSink {
  public:
    // Setting the full length now means that free blocks at the end, which are not written, still
    // count towards the file's size and read as zeros.
    BlockSink(const std::string &path, uint64_t nblocks)
        : path_(path), buf_(WINDOW * OCHRE_BLOCKSIZE) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            fail("cannot create");
        }
        if (ftruncate(fd_, static_cast<off_t>(nblocks * OCHRE_BLOCKSIZE)) != 0) {
            fail("cannot size");
        }
    }
    BlockSink(const BlockSink &) = delete;
    BlockSink &operator=(const BlockSink &) = delete;
    ~BlockSink() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    // Returns where block b sits in the window. A block past the window's end flushes it and
    // starts a new one at b, so a returned pointer is good only until a later call moves the
    // window. Within the window, a block may be asked for repeatedly, as the directory writer does
    // for each entry.
    uint8_t *at(uint64_t b) {
        if (b < start_) {
            throw std::logic_error("image blocks written out of order");
        }
        if (b >= start_ + WINDOW) {
            flush();
            start_ = b;
        }
        end_ = std::max(end_, b - start_ + 1);
        return buf_.data() + (b - start_) * OCHRE_BLOCKSIZE;
    }

    // Needed for the last window to reach the file, since at() writes only when it moves on.
    void finish() {
        flush();
        if (close(fd_) != 0) {
            // Cleared first, so that the destructor does not close the descriptor a second time.
            fd_ = -1;
            fail("cannot close");
        }
        fd_ = -1;
    }

  private:
    static constexpr uint64_t WINDOW = 2048; // 1 MiB

    void flush() {
        size_t len = end_ * OCHRE_BLOCKSIZE;
        size_t done = 0;
        while (done < len) {
            ssize_t n = pwrite(fd_, buf_.data() + done, len - done,
                               static_cast<off_t>(start_ * OCHRE_BLOCKSIZE + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                fail("cannot write");
            }
            done += static_cast<size_t>(n);
        }
        // Later code fills only part of some blocks, such as the last one of a file or a
        // directory, and counts on the rest being zero.
        std::memset(buf_.data(), 0, len);
        end_ = 0;
    }

    [[noreturn]] void fail(const char *what) {
        throw std::runtime_error(std::string(what) + " " + path_ + ": " + std::strerror(errno));
    }

    std::string path_;
    std::vector<uint8_t> buf_;
    int fd_ = -1;
    uint64_t start_ = 0; // first block of the window
    uint64_t end_ = 0;   // blocks of the window in use
};

} // namespace

// Blocks used include the superblock, bitmap and inodes, and a file with several links counts
// once.
std::string Layout::summary() const {
    return std::to_string(used_blocks) + " blocks used (of " + std::to_string(nblocks) + "); " +
           std::to_string(dirs) + " directories; " + std::to_string(files) + " files";
}

VolumeBuilder::VolumeBuilder(std::string_view volname) : volname_(volname) {
    if (ochre::labelverdict(volname) != ochre::LabelVerdict::OK) {
        throw std::invalid_argument("invalid volume name \"" + std::string(volname) + "\"");
    }
    // The root is node 0 and its own parent. A directory's size counts entries and starts at 2 for
    // the two dot entries, which build() writes itself; its links count subdirectories only.
    nodes_.push_back(NodeRec{2, 0, NONE, NONE, 0, OCHRE_TYPE_DIR, 0, false});
}

void VolumeBuilder::check_dir(Node n) const {
    if (n >= nodes_.size() || nodes_[n].type != OCHRE_TYPE_DIR) {
        throw std::invalid_argument("node " + std::to_string(n) + " is not a directory");
    }
}

// Appends to the directory's list; the name is copied into the shared names_ string, where the
// entry keeps its offset and length. The limit is checked before anything changes: 1144 entries of
// 64 bytes fill 143 blocks.
void VolumeBuilder::add_entry(Node parent, std::string_view name, uint32_t target) {
    NodeRec &dir = nodes_[parent];
    if (dir.size >= OCHRE_MAXDIRENTRIES) {
        throw std::invalid_argument("directory node " + std::to_string(parent) +
                                    " cannot hold more than 1144 entries");
    }
    uint32_t idx = static_cast<uint32_t>(entries_.size());
    entries_.push_back(EntryRec{target, NONE, static_cast<uint32_t>(names_.size()),
                                static_cast<uint8_t>(name.size())});
    names_.append(name);
    if (dir.last == NONE) {
        dir.first = idx;
    } else {
        entries_[dir.last].next = idx;
    }
    dir.last = idx;
    dir.size++;
}

VolumeBuilder::Node VolumeBuilder::mkdir(Node parent, std::string_view name) {
    check_dir(parent);
    check_name(name);
    Node n = static_cast<Node>(nodes_.size());
    // Comes before the new node is stored: if the directory is full this throws and the tree is
    // unchanged. The target n is the index the push below gives the node.
    add_entry(parent, name, n);
    nodes_[parent].links++;
    nodes_.push_back(NodeRec{2, 0, NONE, NONE, parent, OCHRE_TYPE_DIR, 0, false});
    return n;
}

VolumeBuilder::Node VolumeBuilder::mkfile(Node parent, std::string_view name, uint32_t size,
                                          uint8_t fill) {
    check_dir(parent);
    check_name(name);
    if (size > OCHRE_MAXFILESIZE) {
        throw std::invalid_argument("a file holds at most 73216 bytes, not " +
                                    std::to_string(size));
    }
    Node n = static_cast<Node>(nodes_.size());
    add_entry(parent, name, n);
    nodes_.push_back(NodeRec{size, 1, NONE, NONE, NONE, OCHRE_TYPE_FILE, fill, false});
    return n;
}

// Gives the file a size but no blocks, so every pointer in its inode stays zero. The size is not
// held to the 73216-byte limit that mkfile enforces.
VolumeBuilder::Node VolumeBuilder::mksparse(Node parent, std::string_view name, uint32_t size) {
    check_dir(parent);
    check_name(name);
    Node n = static_cast<Node>(nodes_.size());
    add_entry(parent, name, n);
    nodes_.push_back(NodeRec{size, 1, NONE, NONE, NONE, OCHRE_TYPE_FILE, 0, true});
    return n;
}

void VolumeBuilder::link(Node parent, std::string_view name, Node file) {
    check_dir(parent);
    check_name(name);
    if (file >= nodes_.size() || nodes_[file].type != OCHRE_TYPE_FILE) {
        throw std::invalid_argument("a hard link must name a regular file");
    }
    // The link is counted only once the entry is in, so a full directory leaves the count alone.
    // The upper limit is checked in build().
    add_entry(parent, name, file);
    nodes_[file].links++;
}

void VolumeBuilder::empty_slot(Node parent) {
    check_dir(parent);
    add_entry(parent, {}, NONE);
}

VolumeBuilder::Node VolumeBuilder::find(Node parent, std::string_view name) const {
    for (uint32_t e = nodes_[parent].first; e != NONE; e = entries_[e].next) {
        if (entries_[e].target != NONE && name_of(entries_[e]) == name) {
            return entries_[e].target;
        }
    }
    return NONE;
}

namespace {

// Splits off the last component: "a/b/c" gives "a/b" and "c".
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
    // Trailing slashes go first: "a/b/" gives "a" and "b". A path without a slash gives an empty
    // parent, which dir() takes as the root.
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {{}, path};
    }
    return {path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace

// Finds or creates each component in turn. Empty ones are skipped, so "/a//b/" is the same as
// "a/b", and an empty path is the root. Directories made before a later component fails stay in
// the tree.
VolumeBuilder::Node VolumeBuilder::dir(std::string_view path) {
    Node cur = root();
    size_t i = 0;
    while (i < path.size()) {
        size_t j = std::min(path.find('/', i), path.size());
        if (j > i) {
            std::string_view name = path.substr(i, j - i);
            Node next = find(cur, name);
            if (next == NONE) {
                next = mkdir(cur, name);
            } else if (nodes_[next].type != OCHRE_TYPE_DIR) {
                throw std::invalid_argument("\"" + std::string(path) + "\": \"" +
                                            std::string(name) + "\" is not a directory");
            }
            cur = next;
        }
        i = j + 1;
    }
    return cur;
}

VolumeBuilder::Node VolumeBuilder::file(std::string_view path, uint32_t size, uint8_t fill) {
    auto [parent, name] = split_last(path);
    return mkfile(dir(parent), name, size, fill);
}

void VolumeBuilder::hardlink(std::string_view path, std::string_view target) {
    auto [parent, name] = split_last(path);
    // Looked up before dir() runs, so a missing target leaves no new directories behind.
    Node t = node(target);
    link(dir(parent), name, t);
}

VolumeBuilder::Node VolumeBuilder::node(std::string_view path) const {
    Node cur = root();
    size_t i = 0;
    while (i < path.size()) {
        size_t j = std::min(path.find('/', i), path.size());
        if (j > i) {
            if (nodes_[cur].type != OCHRE_TYPE_DIR) {
                throw std::invalid_argument("\"" + std::string(path) + "\" passes a file");
            }
            cur = find(cur, path.substr(i, j - i));
            if (cur == NONE) {
                throw std::invalid_argument("no such path \"" + std::string(path) + "\"");
            }
        }
        i = j + 1;
    }
    return cur;
}

// This and total_blocks() undo each other, so the last call decides. A total of 0 means that the
// size follows from the tree plus the extra free blocks.
void VolumeBuilder::extra_free(uint32_t n) {
    extra_free_ = n;
    total_blocks_ = 0;
}

void VolumeBuilder::total_blocks(uint32_t n) {
    total_blocks_ = n;
    extra_free_ = 0;
}

// Adding an entry does not look for a duplicate, so each directory's names are sorted here and
// equal neighbours refused. The views point into names_, which nothing changes meanwhile.
void VolumeBuilder::check_unique_names() const {
    std::vector<std::string_view> names;
    for (Node n = 0; n < nodes_.size(); n++) {
        if (nodes_[n].type != OCHRE_TYPE_DIR) {
            continue;
        }
        names.clear();
        for (uint32_t e = nodes_[n].first; e != NONE; e = entries_[e].next) {
            if (entries_[e].target != NONE) {
                names.push_back(name_of(entries_[e]));
            }
        }
        std::sort(names.begin(), names.end());
        auto dup = std::adjacent_find(names.begin(), names.end());
        if (dup != names.end()) {
            throw std::invalid_argument("two entries named \"" + std::string(*dup) +
                                        "\" in directory node " + std::to_string(n));
        }
    }
}

Layout VolumeBuilder::build(const std::string &path) const {
    check_unique_names();

    // Blocks each node needs besides its inode: data blocks, and one indirect block past 15.
    uint64_t content = 0;
    std::vector<uint32_t> ndata(nodes_.size());
    for (Node n = 0; n < nodes_.size(); n++) {
        const NodeRec &r = nodes_[n];
        if (r.type == OCHRE_TYPE_FILE && r.links > OCHRE_MAXLINKS) {
            throw std::invalid_argument("file node " + std::to_string(n) +
                                        " has more links than a link count can hold");
        }
        // A file of 16 * 512 bytes has 16 data blocks and adds 17 to content, the indirect block
        // included. Directories are sized by their 64-byte entries.
        ndata[n] = r.type == OCHRE_TYPE_DIR ? blocks_for(uint64_t{r.size} * OCHRE_DIRENTRY_SIZE)
                   : r.sparse               ? 0
                                            : blocks_for(r.size);
        content += ochre::withindirect(ndata[n]);
    }
    // The superblock and every inode, the root's at block 1 included.
    uint64_t fixed = 1 + nodes_.size() + content;

    // The bitmap size depends on the block count and adds to it; it settles within a few
    // rounds because each bitmap block covers 4096 blocks.
    uint64_t nblocks = 0;
    uint32_t nbitmap = 1;
    // With fixed at 4096 and no extra blocks, one bitmap block makes 4097, which needs two; the
    // next round has 4098, still two, and stops. A total asked for stays the same between rounds.
    for (;;) {
        nblocks = total_blocks_ != 0 ? total_blocks_ : fixed + nbitmap + extra_free_;
        if (nblocks > OCHRE_MAXBLOCKS) {
            throw std::invalid_argument("volume of " + std::to_string(nblocks) +
                                        " blocks exceeds the format's limit");
        }
        uint32_t need = OCHRE_FREEMAPBLOCKS(static_cast<uint32_t>(nblocks));
        if (need == nbitmap) {
            break;
        }
        nbitmap = need;
    }
    uint64_t used = fixed + nbitmap;
    if (used > nblocks) {
        throw std::invalid_argument("the tree needs " + std::to_string(used) +
                                    " blocks, more than the " + std::to_string(nblocks) +
                                    " asked for");
    }

    Layout lay;
    lay.nblocks = static_cast<uint32_t>(nblocks);
    lay.bitmap_blocks = nbitmap;
    lay.used_blocks = static_cast<uint32_t>(used);
    lay.inos.resize(nodes_.size());
    lay.indirect.assign(nodes_.size(), 0);
    std::vector<uint32_t> first_data(nodes_.size());

    // Each node's blocks are consecutive: inode, indirect block, data blocks; the root's
    // inode is fixed at block 1, so its other blocks follow the bitmap.
    uint32_t next = OCHRE_FREEMAP_START + nbitmap;
    // Inode numbers are all settled before anything is written, because an entry may point to a
    // node that comes later in the file.
    for (Node n = 0; n < nodes_.size(); n++) {
        lay.inos[n] = n == root() ? OCHRE_ROOTDIR_INO : next++;
        if (ochre::needsindirect(ndata[n])) {
            lay.indirect[n] = next++;
        }
        first_data[n] = next;
        next += ndata[n];
        if (nodes_[n].type == OCHRE_TYPE_DIR) {
            lay.dirs++;
        } else {
            lay.files++;
        }
    }
    if (next != used) {
        throw std::logic_error("layout lost count of its blocks");
    }

    // Opened only now, because opening truncates: a tree that is refused above leaves an existing
    // file at path untouched.
    BlockSink out(path, nblocks);
    // Records are filled in host order and put in disk order by the format's own codec, the
    // one the volume library and the checker use; the kit's reader and judge decode on their
    // own (kit_bytes.h), so a fault in that codec still shows.
    ochre_superblock sb{};
    sb.sb_magic = OCHRE_MAGIC;
    sb.sb_nblocks = lay.nblocks;
    std::memcpy(sb.sb_volname, volname_.data(), volname_.size());
    ochre::convert(sb);
    std::memcpy(out.at(0), &sb, sizeof sb);

    // An inode block: its pointers name the node's consecutive data blocks.
    auto write_inode = [&](Node n) {
        const NodeRec &r = nodes_[n];
        bool isdir = r.type == OCHRE_TYPE_DIR;
        ochre_inode in{};
        in.oi_size = isdir ? r.size * OCHRE_DIRENTRY_SIZE : r.size;
        in.oi_type = r.type;
        // A directory has its own "." and its entry in the parent, or ".." for the root, plus one
        // ".." from each subdirectory.
        in.oi_linkcount = static_cast<uint16_t>(isdir ? 2 + r.links : r.links);
        for (uint32_t j = 0; j < ndata[n] && !ochre::ptrslot(j).indirect; j++) {
            in.oi_direct[ochre::ptrslot(j).index] = first_data[n] + j;
        }
        in.oi_indirect = lay.indirect[n];
        ochre::convert(in);
        std::memcpy(out.at(lay.inos[n]), &in, sizeof in);
    };
    // The root's inode is block 1, before the bitmap; the rest follows in block order.
    write_inode(root());
    for (uint64_t i = 0; i < nbitmap; i++) {
        uint8_t *map = out.at(OCHRE_FREEMAP_START + i);
        set_bits(map, i, 0, used);
        // Bits past the volume's end are set, so that they do not look free: with 5000 blocks and
        // two bitmap blocks, bits 5000 to 8191.
        set_bits(map, i, nblocks, uint64_t{nbitmap} * OCHRE_FREEMAPBITS);
    }

    for (Node n = 0; n < nodes_.size(); n++) {
        const NodeRec &r = nodes_[n];
        if (n != root()) {
            write_inode(n);
        }
        if (lay.indirect[n] != 0) {
            ochre_indirect ind{};
            for (uint32_t j = OCHRE_NDIRECT; j < ndata[n]; j++) {
                ind.ptrs[ochre::ptrslot(j).index] = first_data[n] + j;
            }
            ochre::convert(ind);
            std::memcpy(out.at(lay.indirect[n]), &ind, sizeof ind);
        }
        if (r.type != OCHRE_TYPE_DIR) {
            // A zero fill needs no writing, as untouched blocks read as zeros.
            if (r.fill != 0 && !r.sparse) {
                for (uint32_t j = 0; j < ndata[n]; j++) {
                    uint32_t len =
                        std::min<uint32_t>(OCHRE_BLOCKSIZE, r.size - j * OCHRE_BLOCKSIZE);
                    std::memset(out.at(first_data[n] + j), r.fill, len);
                }
            }
            continue;
        }
        uint32_t k = 0;
        // Entry k goes to slot k % 8 of data block k / 8, so entry 9 is slot 1 of the second
        // block.
        auto put_entry = [&](uint32_t ino, std::string_view name) {
            ochre::putdirentry(out.at(first_data[n] + k / OCHRE_DIRENTRIES_PER_BLOCK),
                               k % OCHRE_DIRENTRIES_PER_BLOCK, ino, name);
            k++;
        };
        put_entry(lay.inos[n], ".");
        put_entry(n == root() ? OCHRE_ROOTDIR_INO : lay.inos[r.parent], "..");
        for (uint32_t e = r.first; e != NONE; e = entries_[e].next) {
            const EntryRec &er = entries_[e];
            put_entry(er.target == NONE ? 0 : lay.inos[er.target], name_of(er));
        }
    }
    out.finish();
    return lay;
}

// Two of a directory's 1144 entries are the dot entries, which leaves 1142. Files are dealt out in
// order: 3000 files at 1142 each fill d0 and d1, and d2 gets 716.
VolumeBuilder wide_tree(uint32_t nfiles, uint32_t per_dir, uint32_t size) {
    if (per_dir == 0 || per_dir > OCHRE_MAXDIRENTRIES - 2) {
        throw std::invalid_argument("a directory holds 1 to 1142 files, not " +
                                    std::to_string(per_dir));
    }
    VolumeBuilder b("wide");
    VolumeBuilder::Node dir = b.root();
    for (uint32_t i = 0; i < nfiles; i++) {
        if (i % per_dir == 0) {
            dir = b.mkdir(b.root(), "d" + std::to_string(i / per_dir));
        }
        b.mkfile(dir, "f" + std::to_string(i), size);
    }
    return b;
}

// Each directory holds just the next one, and the innermost holds a one-byte file. A depth of 0
// puts that file in the root.
VolumeBuilder dir_chain(uint32_t depth) {
    VolumeBuilder b("chain");
    VolumeBuilder::Node dir = b.root();
    for (uint32_t i = 0; i < depth; i++) {
        dir = b.mkdir(dir, "d");
    }
    b.mkfile(dir, "bottom", 1);
    return b;
}

} // namespace kit
