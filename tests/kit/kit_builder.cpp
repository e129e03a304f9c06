#include "kit_builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kit_bytes.h"
#include "kit_image.h"

namespace kit {

namespace {

constexpr uint32_t MAX_DIR_ENTRIES = OCHRE_MAXFILEBLOCKS * OCHRE_DIRENTRIES_PER_BLOCK; // 1144
constexpr uint32_t MAX_FILE_SIZE = OCHRE_MAXFILEBLOCKS * OCHRE_BLOCKSIZE;              // 73216

void check_name(std::string_view name) {
    bool bad = name.empty() || name.size() >= OCHRE_NAMELEN || name == "." || name == ".." ||
               name.find_first_of(std::string_view(":/\0", 3)) != std::string_view::npos;
    if (bad) {
        throw std::invalid_argument("invalid entry name \"" + std::string(name) + "\"");
    }
}

uint32_t blocks_for(uint64_t bytes) {
    return static_cast<uint32_t>((bytes + OCHRE_BLOCKSIZE - 1) / OCHRE_BLOCKSIZE);
}

// Sets bits first to last - 1 of the bitmap that starts at map.
void set_bits(uint8_t *map, uint64_t first, uint64_t last) {
    while (first < last && first % 8 != 0) {
        map[first / 8] |= static_cast<uint8_t>(1u << (first % 8));
        first++;
    }
    if (last - first >= 8) {
        uint64_t whole = (last - first) / 8;
        std::memset(map + first / 8, 0xFF, whole);
        first += whole * 8;
    }
    while (first < last) {
        map[first / 8] |= static_cast<uint8_t>(1u << (first % 8));
        first++;
    }
}

} // namespace

std::string Layout::summary() const {
    return std::to_string(used_blocks) + " blocks used (of " + std::to_string(nblocks) + "); " +
           std::to_string(dirs) + " directories; " + std::to_string(files) + " files";
}

VolumeBuilder::VolumeBuilder(std::string_view volname) : volname_(volname) {
    if (volname.size() >= OCHRE_VOLNAME_SIZE ||
        volname.find_first_of(std::string_view(":/\0", 3)) != std::string_view::npos) {
        throw std::invalid_argument("invalid volume name \"" + std::string(volname) + "\"");
    }
    nodes_.push_back(NodeRec{2, 0, NONE, NONE, 0, OCHRE_TYPE_DIR, 0, false});
}

void VolumeBuilder::check_dir(Node n) const {
    if (n >= nodes_.size() || nodes_[n].type != OCHRE_TYPE_DIR) {
        throw std::invalid_argument("node " + std::to_string(n) + " is not a directory");
    }
}

void VolumeBuilder::add_entry(Node parent, std::string_view name, uint32_t target) {
    NodeRec &dir = nodes_[parent];
    if (dir.size >= MAX_DIR_ENTRIES) {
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
    add_entry(parent, name, n);
    nodes_[parent].links++;
    nodes_.push_back(NodeRec{2, 0, NONE, NONE, parent, OCHRE_TYPE_DIR, 0, false});
    return n;
}

VolumeBuilder::Node VolumeBuilder::mkfile(Node parent, std::string_view name, uint32_t size,
                                          uint8_t fill) {
    check_dir(parent);
    check_name(name);
    if (size > MAX_FILE_SIZE) {
        throw std::invalid_argument("a file holds at most 73216 bytes, not " +
                                    std::to_string(size));
    }
    Node n = static_cast<Node>(nodes_.size());
    add_entry(parent, name, n);
    nodes_.push_back(NodeRec{size, 1, NONE, NONE, NONE, OCHRE_TYPE_FILE, fill, false});
    return n;
}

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

void VolumeBuilder::extra_free(uint32_t n) {
    extra_free_ = n;
    total_blocks_ = 0;
}

void VolumeBuilder::total_blocks(uint32_t n) {
    total_blocks_ = n;
    extra_free_ = 0;
}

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
        if (r.type == OCHRE_TYPE_FILE && r.links > 0xFFFF) {
            throw std::invalid_argument("file node " + std::to_string(n) +
                                        " has more links than a link count can hold");
        }
        ndata[n] = r.type == OCHRE_TYPE_DIR ? blocks_for(uint64_t{r.size} * OCHRE_DIRENTRY_SIZE)
                   : r.sparse               ? 0
                                            : blocks_for(r.size);
        content += ndata[n] + (ndata[n] > OCHRE_NDIRECT ? 1 : 0);
    }
    // The superblock and every inode, the root's at block 1 included.
    uint64_t fixed = 1 + nodes_.size() + content;

    // The bitmap size depends on the block count and adds to it; it settles within a few
    // rounds because each bitmap block covers 4096 blocks.
    uint64_t nblocks = 0;
    uint32_t nbitmap = 1;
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
    for (Node n = 0; n < nodes_.size(); n++) {
        lay.inos[n] = n == root() ? OCHRE_ROOTDIR_INO : next++;
        if (ndata[n] > OCHRE_NDIRECT) {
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

    Image img = Image::create(path, nblocks);
    uint8_t *base = img.block(0);

    uint8_t *sb = base;
    put_be32(sb + offsetof(ochre_superblock, sb_magic), OCHRE_MAGIC);
    put_be32(sb + offsetof(ochre_superblock, sb_nblocks), lay.nblocks);
    std::memcpy(sb + offsetof(ochre_superblock, sb_volname), volname_.data(), volname_.size());

    // Every used block is below `used`; the bits past the last block are set as well.
    uint8_t *bitmap = base + uint64_t{OCHRE_FREEMAP_START} * OCHRE_BLOCKSIZE;
    set_bits(bitmap, 0, used);
    set_bits(bitmap, nblocks, uint64_t{nbitmap} * OCHRE_FREEMAPBITS);

    for (Node n = 0; n < nodes_.size(); n++) {
        const NodeRec &r = nodes_[n];
        bool isdir = r.type == OCHRE_TYPE_DIR;
        uint8_t *ip = base + uint64_t{lay.inos[n]} * OCHRE_BLOCKSIZE;
        put_be32(ip + offsetof(ochre_inode, oi_size),
                 isdir ? r.size * OCHRE_DIRENTRY_SIZE : r.size);
        put_be16(ip + offsetof(ochre_inode, oi_type), r.type);
        put_be16(ip + offsetof(ochre_inode, oi_linkcount),
                 static_cast<uint16_t>(isdir ? 2 + r.links : r.links));
        for (uint32_t j = 0; j < ndata[n]; j++) {
            uint8_t *slot = j < OCHRE_NDIRECT ? ip + offsetof(ochre_inode, oi_direct) + 4 * j
                                              : base + uint64_t{lay.indirect[n]} * OCHRE_BLOCKSIZE +
                                                    4 * (j - OCHRE_NDIRECT);
            put_be32(slot, first_data[n] + j);
        }
        put_be32(ip + offsetof(ochre_inode, oi_indirect), lay.indirect[n]);

        // Data blocks are consecutive, so contents are one run of bytes.
        uint8_t *data = base + uint64_t{first_data[n]} * OCHRE_BLOCKSIZE;
        if (!isdir) {
            if (r.fill != 0 && !r.sparse) {
                std::memset(data, r.fill, r.size);
            }
            continue;
        }
        auto put_entry = [&data](uint32_t ino, std::string_view name) {
            put_be32(data + offsetof(ochre_direntry, od_ino), ino);
            std::memcpy(data + offsetof(ochre_direntry, od_name), name.data(), name.size());
            data += OCHRE_DIRENTRY_SIZE;
        };
        put_entry(lay.inos[n], ".");
        put_entry(n == root() ? OCHRE_ROOTDIR_INO : lay.inos[r.parent], "..");
        for (uint32_t e = r.first; e != NONE; e = entries_[e].next) {
            const EntryRec &er = entries_[e];
            put_entry(er.target == NONE ? 0 : lay.inos[er.target], name_of(er));
        }
    }
    return lay;
}

} // namespace kit
