// Builds consistent volumes: a tree of directories and files is described first, then laid
// out and written in one pass, so that the bitmap size (which depends on the block count) is
// known before any block number is handed out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ochreformat.h"

namespace kit {

// What the builder put where, indexed by the node numbers it handed out.
struct Layout {
    uint32_t nblocks = 0;           // the superblock's block count
    uint32_t bitmap_blocks = 0;     // OCHRE_FREEMAPBLOCKS(nblocks)
    uint32_t used_blocks = 0;       // blocks in use: they are exactly 0 to used_blocks - 1
    uint32_t dirs = 0;              // directories, the root included
    uint32_t files = 0;             // distinct regular files
    std::vector<uint32_t> inos;     // inode number of each node
    std::vector<uint32_t> indirect; // indirect block of each node, or 0

    uint32_t ino(uint32_t node) const { return inos.at(node); }
    // First free block (blocks from here to nblocks - 1 are free), or nblocks if none is.
    uint32_t first_free() const { return used_blocks; }
    // The checker's summary for this volume when it is clean, without the program prefix.
    std::string summary() const;
};

class VolumeBuilder {
  public:
    using Node = uint32_t;

    // The volume name must be a valid one (at most 31 bytes, no colon or slash); damage the
    // built image to test other names.
    explicit VolumeBuilder(std::string_view volname = "vol");

    static constexpr Node root() { return 0; }

    // Each adds one entry to directory parent. Names must be valid and unique in their
    // directory (1 to 59 bytes, no NUL, colon or slash, not "." or ".."); a directory holds at
    // most 1144 entries, its "." and ".." included; a file at most 73216 bytes. A violation
    // throws std::invalid_argument (duplicate names are found by build()).
    Node mkdir(Node parent, std::string_view name);
    Node mkfile(Node parent, std::string_view name, uint32_t size, uint8_t fill = 0);
    // A file of any size whose data blocks are all holes: no block is allocated for it.
    Node mksparse(Node parent, std::string_view name, uint32_t size);
    // A second entry naming the existing regular file `file` (a hard link).
    void link(Node parent, std::string_view name, Node file);
    // An unused slot (od_ino 0, empty name) after the entries added so far: room to grow.
    void empty_slot(Node parent);

    // The same by slash-separated path from the root; dir() creates missing directories and
    // returns an existing one. Lookups scan a directory's entries, so keep these for small
    // trees and use the node forms for large ones.
    Node dir(std::string_view path);
    Node file(std::string_view path, uint32_t size, uint8_t fill = 0);
    void hardlink(std::string_view path, std::string_view target);
    Node node(std::string_view path) const; // throws if the path names nothing

    // Free blocks after the used ones (default 0), or the exact block count of the volume
    // (build() throws if the tree does not fit); the last call wins.
    void extra_free(uint32_t n);
    void total_blocks(uint32_t n);

    // Writes the image file (created or truncated) and returns where everything went.
    Layout build(const std::string &path) const;

    uint32_t node_count() const { return static_cast<uint32_t>(nodes_.size()); }

  private:
    struct NodeRec {
        uint32_t size;   // files: bytes; directories: entries including "." and ".."
        uint32_t links;  // files: entries naming it; directories: subdirectories
        uint32_t first;  // first child entry, or NONE
        uint32_t last;   // last child entry, or NONE
        uint32_t parent; // directories: the directory holding its entry
        uint8_t type;
        uint8_t fill;
        bool sparse;
    };
    struct EntryRec {
        uint32_t target; // node, or NONE for an empty slot
        uint32_t next;   // next entry of the same directory, or NONE
        uint32_t name_off;
        uint8_t name_len;
    };
    static constexpr uint32_t NONE = 0xFFFFFFFFu;

    void check_dir(Node n) const;
    void add_entry(Node parent, std::string_view name, uint32_t target);
    Node find(Node parent, std::string_view name) const;
    std::string_view name_of(const EntryRec &e) const {
        return std::string_view(names_).substr(e.name_off, e.name_len);
    }
    void check_unique_names() const;

    std::string volname_;
    std::vector<NodeRec> nodes_;
    std::vector<EntryRec> entries_;
    std::string names_; // every entry name, back to back
    uint32_t extra_free_ = 0;
    uint32_t total_blocks_ = 0; // 0: computed from extra_free_
};

// Large shapes, the same for benchmarks and tests: nfiles files of `size` bytes, per_dir of
// them (at most 1142) in each directory under the root; and a chain of `depth` directories
// each holding the next, with one file at the bottom. Add to them before building.
VolumeBuilder wide_tree(uint32_t nfiles, uint32_t per_dir = 1000, uint32_t size = 0);
VolumeBuilder dir_chain(uint32_t depth);

} // namespace kit
