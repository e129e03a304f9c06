// An image file mapped into memory, with typed access to every field of every record.
//
// The mapping is shared with the file, so a change made here is what a program run on the
// image afterwards reads, and what such a program wrote is seen here at once. Every accessor
// checks its block number against the file and its field index against the format, and throws
// std::out_of_range (or std::runtime_error for a failed system call) with a message that names
// the block; a test that trips one fails with that message. The mapping has the size the file
// had when it was opened: do not shrink the file while an Image of it is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ochreformat.h"

namespace kit {

class Image {
  public:
    // Creates (or truncates) the file with nblocks zero blocks and maps it.
    static Image create(const std::string &path, uint64_t nblocks);
    // Maps an existing file; it holds size / 512 blocks, trailing bytes are ignored.
    static Image open(const std::string &path);

    Image(Image &&other) noexcept;
    Image &operator=(Image &&other) noexcept;
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;
    ~Image();

    const std::string &path() const { return path_; }
    // Blocks in the file (not the superblock's count).
    uint64_t blocks() const { return nblocks_; }
    uint8_t *block(uint64_t b);
    const uint8_t *block(uint64_t b) const;
    // Writes the mapping through to the file (it is shared, so other processes already see it).
    void sync();

    // Raw bytes and big-endian integers at a byte offset inside one block.
    uint8_t u8(uint64_t b, uint32_t off) const;
    void set_u8(uint64_t b, uint32_t off, uint8_t v);
    uint16_t u16(uint64_t b, uint32_t off) const;
    void set_u16(uint64_t b, uint32_t off, uint16_t v);
    uint32_t u32(uint64_t b, uint32_t off) const;
    void set_u32(uint64_t b, uint32_t off, uint32_t v);
    std::string bytes(uint64_t b, uint32_t off, uint32_t len) const;
    void set_bytes(uint64_t b, uint32_t off, std::string_view data);
    void fill_block(uint64_t b, uint8_t v);

    // Superblock (block 0).
    uint32_t sb_magic() const;
    void set_sb_magic(uint32_t v);
    uint32_t sb_nblocks() const;
    void set_sb_nblocks(uint32_t v);
    // The name up to its NUL, or all 32 bytes when there is none.
    std::string sb_volname() const;
    // Stores up to 32 raw bytes and zeroes the rest of the field; 32 bytes leave no NUL.
    void set_sb_volname(std::string_view raw);
    uint8_t sb_reserved(uint32_t i) const;
    void set_sb_reserved(uint32_t i, uint8_t v);

    // Inode held in block ino.
    uint32_t inode_size(uint32_t ino) const;
    void set_inode_size(uint32_t ino, uint32_t v);
    uint16_t inode_type(uint32_t ino) const;
    void set_inode_type(uint32_t ino, uint16_t v);
    uint16_t inode_linkcount(uint32_t ino) const;
    void set_inode_linkcount(uint32_t ino, uint16_t v);
    uint32_t inode_direct(uint32_t ino, uint32_t i) const;
    void set_inode_direct(uint32_t ino, uint32_t i, uint32_t v);
    uint32_t inode_indirect(uint32_t ino) const;
    void set_inode_indirect(uint32_t ino, uint32_t v);
    uint8_t inode_waste(uint32_t ino, uint32_t i) const;
    void set_inode_waste(uint32_t ino, uint32_t i, uint8_t v);
    // Block number of data block j of the inode (direct or through the indirect block; 0 for
    // a hole). Throws for j of 143 and more, which the format cannot address.
    uint32_t data_block(uint32_t ino, uint32_t j) const;

    // Entry k of the indirect block at block b.
    uint32_t indirect_entry(uint32_t b, uint32_t k) const;
    void set_indirect_entry(uint32_t b, uint32_t k, uint32_t v);

    // Directory entries of the directory whose inode is dir: entry k lies in data block k / 8.
    uint32_t entry_count(uint32_t dir) const; // oi_size / 64
    // Volume block holding entry k; throws when that data block is a hole.
    uint32_t entry_block(uint32_t dir, uint32_t k) const;
    uint32_t entry_offset(uint32_t k) const { return OCHRE_DIRENTRY_SIZE * (k % 8); }
    uint32_t entry_ino(uint32_t dir, uint32_t k) const;
    void set_entry_ino(uint32_t dir, uint32_t k, uint32_t v);
    // The name up to its NUL, or all 60 bytes when there is none.
    std::string entry_name(uint32_t dir, uint32_t k) const;
    // Stores up to 60 raw bytes and zeroes the rest of the field; 60 bytes leave no NUL.
    void set_entry_name(uint32_t dir, uint32_t k, std::string_view raw);
    // Index of the entry carrying exactly this name (in use or not); throws if there is none.
    uint32_t entry_index(uint32_t dir, std::string_view name) const;

    // Bitmap bit of block b, addressed from block 2 on, whatever the superblock says.
    bool bitmap_bit(uint64_t b) const;
    void set_bitmap_bit(uint64_t b, bool used);

    // Inode number reached through a slash-separated path from the root ("" is the root).
    // Walks the entries on the image, so it sees damage made before the call.
    uint32_t ino(std::string_view path) const;
    // The directory holding the last component of path, and that component's entry index.
    uint32_t parent_ino(std::string_view path) const;
    uint32_t path_entry(std::string_view path) const;

    // A copy of the whole image, and the blocks that differ from such a copy now.
    std::vector<uint8_t> snapshot() const;
    std::vector<uint32_t> changed_blocks(const std::vector<uint8_t> &before) const;

  private:
    Image(std::string path, uint8_t *map, uint64_t nblocks)
        : path_(std::move(path)), map_(map), nblocks_(nblocks) {}
    void check_field(uint64_t b, uint32_t off, uint32_t len) const;
    uint8_t *entry_ptr(uint32_t dir, uint32_t k);
    const uint8_t *entry_ptr(uint32_t dir, uint32_t k) const;
    void release();

    std::string path_;
    uint8_t *map_ = nullptr;
    uint64_t nblocks_ = 0;
};

} // namespace kit
