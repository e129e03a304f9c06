/*
 * Gives typed access to a volume image by mapping its file shared into memory, so that a store
 * through a setter changes the file without a separate write. Field accessors find their bytes by
 * block number and offset, pass the bounds checks of check_field, and convert integers from and to
 * big-endian form. An inode is named by the block it fills, and a directory entry by its
 * directory's inode number and its index. The path lookups start at the root directory and search
 * one directory per component. Record types and stored values are not validated, so inconsistent
 * volumes can be written and read back.
 */
#include "kit_image.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit_bytes.h"

namespace kit {

namespace {

// Reads errno, so callers with cleanup to do save it first and put it back before calling.
[[noreturn]] void fail_sys(const std::string &what, const std::string &path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Closes fd itself when mapping fails, so the caller closes it only after a successful return.
uint8_t *map_file(int fd, const std::string &path, uint64_t nblocks) {
    // mmap rejects a zero length, so an empty image has a null map. With no blocks, check_field
    // refuses every access before the pointer is used.
    if (nblocks == 0) {
        return nullptr;
    }
    void *p = mmap(nullptr, nblocks * OCHRE_BLOCKSIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        int e = errno;
        close(fd);
        errno = e;
        fail_sys("cannot map", path);
    }
    return static_cast<uint8_t *>(p);
}

// The name field up to its NUL, or the whole field when it has none.
std::string field_text(const uint8_t *p, size_t len) {
    const void *nul = std::memchr(p, 0, len);
    size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - p) : len;
    return std::string(reinterpret_cast<const char *>(p), n);
}

// The size is tested before anything is written, so a refused value leaves the field as it was. A
// value of exactly len bytes is accepted and leaves no terminating NUL; shorter ones are padded
// with zeros.
void store_field(uint8_t *p, size_t len, std::string_view raw, const char *what) {
    if (raw.size() > len) {
        throw std::out_of_range(std::string(what) + " of " + std::to_string(raw.size()) +
                                " bytes does not fit its " + std::to_string(len) + "-byte field");
    }
    std::memset(p, 0, len);
    std::memcpy(p, raw.data(), raw.size());
}

// Keeps an index inside its own array. check_field alone would not notice an index that runs into
// the next field of the same block.
void check_index(uint32_t i, uint32_t limit, const char *what) {
    if (i >= limit) {
        throw std::out_of_range(std::string(what) + " index " + std::to_string(i) +
                                " is not below " + std::to_string(limit));
    }
}

} // namespace

Image Image::create(const std::string &path, uint64_t nblocks) {
    // Far beyond any volume the format allows; it keeps the size computation exact.
    if (nblocks > (uint64_t{1} << 40)) {
        throw std::out_of_range("image of " + std::to_string(nblocks) + " blocks is too large");
    }
    // Truncating here and then growing the file with ftruncate drops old contents and makes every
    // byte of the new image read as zero.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail_sys("cannot create", path);
    }
    if (ftruncate(fd, static_cast<off_t>(nblocks * OCHRE_BLOCKSIZE)) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        fail_sys("cannot size", path);
    }
    uint8_t *map = map_file(fd, path, nblocks);
    // The mapping stays valid after its descriptor is closed, so the object has only the mapping
    // to release.
    close(fd);
    return Image(path, map, nblocks);
}

Image Image::open(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fail_sys("cannot open", path);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        fail_sys("cannot stat", path);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        throw std::runtime_error("not a regular file: " + path);
    }
    // Rounds down: with 512-byte blocks a 1300-byte file gives 2 blocks, and its last 276 bytes
    // cannot be reached through this class.
    uint64_t nblocks = static_cast<uint64_t>(st.st_size) / OCHRE_BLOCKSIZE;
    uint8_t *map = map_file(fd, path, nblocks);
    close(fd);
    return Image(path, map, nblocks);
}

Image::Image(Image &&other) noexcept
    : path_(std::move(other.path_)), map_(other.map_), nblocks_(other.nblocks_) {
    // Leaves the source without a mapping, so its destructor unmaps nothing and its field
    // accessors throw instead of reaching memory it no longer owns.
    other.map_ = nullptr;
    other.nblocks_ = 0;
}

Image &Image::operator=(Image &&other) noexcept {
    if (this != &other) {
        // The old mapping must go while map_ and nblocks_ still describe it, since munmap needs
        // both. The self-assignment test above keeps this from unmapping the very image being
        // assigned.
        release();
        path_ = std::move(other.path_);
        map_ = other.map_;
        nblocks_ = other.nblocks_;
        other.map_ = nullptr;
        other.nblocks_ = 0;
    }
    return *this;
}

Image::~Image() {
    release();
}

void Image::release() {
    if (map_ != nullptr) {
        munmap(map_, nblocks_ * OCHRE_BLOCKSIZE);
        // The null pointer marks the mapping as gone, so a second call does nothing.
        map_ = nullptr;
    }
}

// Waits until the changed pages have been written to the file. An empty image has nothing to flush
// and succeeds.
void Image::sync() {
    if (map_ != nullptr && msync(map_, nblocks_ * OCHRE_BLOCKSIZE, MS_SYNC) != 0) {
        fail_sys("cannot sync", path_);
    }
}

// Checks the whole block, so the caller may use all OCHRE_BLOCKSIZE bytes. The pointer goes
// straight into the mapping and is dead once that is released.
uint8_t *Image::block(uint64_t b) {
    check_field(b, 0, OCHRE_BLOCKSIZE);
    return map_ + b * OCHRE_BLOCKSIZE;
}

const uint8_t *Image::block(uint64_t b) const {
    check_field(b, 0, OCHRE_BLOCKSIZE);
    return map_ + b * OCHRE_BLOCKSIZE;
}

void Image::check_field(uint64_t b, uint32_t off, uint32_t len) const {
    if (b >= nblocks_) {
        throw std::out_of_range("block " + std::to_string(b) + " is past the end of image " +
                                path_ + " (" + std::to_string(nblocks_) + " blocks)");
    }
    // The first test keeps the subtraction from wrapping, and subtracting avoids the sum off +
    // len, which could wrap. With 512-byte blocks, 4 bytes at offset 510 fail because only 2
    // remain.
    if (off > OCHRE_BLOCKSIZE || len > OCHRE_BLOCKSIZE - off) {
        throw std::out_of_range("bytes " + std::to_string(off) + "+" + std::to_string(len) +
                                " lie outside block " + std::to_string(b));
    }
}

uint8_t Image::u8(uint64_t b, uint32_t off) const {
    check_field(b, off, 1);
    return map_[b * OCHRE_BLOCKSIZE + off];
}

void Image::set_u8(uint64_t b, uint32_t off, uint8_t v) {
    check_field(b, off, 1);
    map_[b * OCHRE_BLOCKSIZE + off] = v;
}

uint16_t Image::u16(uint64_t b, uint32_t off) const {
    check_field(b, off, 2);
    return get_be16(map_ + b * OCHRE_BLOCKSIZE + off);
}

void Image::set_u16(uint64_t b, uint32_t off, uint16_t v) {
    check_field(b, off, 2);
    put_be16(map_ + b * OCHRE_BLOCKSIZE + off, v);
}

uint32_t Image::u32(uint64_t b, uint32_t off) const {
    check_field(b, off, 4);
    return get_be32(map_ + b * OCHRE_BLOCKSIZE + off);
}

void Image::set_u32(uint64_t b, uint32_t off, uint32_t v) {
    check_field(b, off, 4);
    put_be32(map_ + b * OCHRE_BLOCKSIZE + off, v);
}

std::string Image::bytes(uint64_t b, uint32_t off, uint32_t len) const {
    check_field(b, off, len);
    return std::string(reinterpret_cast<const char *>(map_ + b * OCHRE_BLOCKSIZE + off), len);
}

void Image::set_bytes(uint64_t b, uint32_t off, std::string_view data) {
    // Must come before the cast below: a size of 2^32 + 4 would be cut to 4 and pass check_field,
    // while memcpy would still copy the full length.
    if (data.size() > OCHRE_BLOCKSIZE) {
        throw std::out_of_range("more than one block of bytes");
    }
    check_field(b, off, static_cast<uint32_t>(data.size()));
    std::memcpy(map_ + b * OCHRE_BLOCKSIZE + off, data.data(), data.size());
}

void Image::fill_block(uint64_t b, uint8_t v) {
    std::memset(block(b), v, OCHRE_BLOCKSIZE);
}

uint32_t Image::sb_magic() const {
    return u32(0, offsetof(ochre_superblock, sb_magic));
}
void Image::set_sb_magic(uint32_t v) {
    set_u32(0, offsetof(ochre_superblock, sb_magic), v);
}
uint32_t Image::sb_nblocks() const {
    return u32(0, offsetof(ochre_superblock, sb_nblocks));
}
void Image::set_sb_nblocks(uint32_t v) {
    set_u32(0, offsetof(ochre_superblock, sb_nblocks), v);
}

std::string Image::sb_volname() const {
    return field_text(block(0) + offsetof(ochre_superblock, sb_volname), OCHRE_VOLNAME_SIZE);
}

void Image::set_sb_volname(std::string_view raw) {
    store_field(block(0) + offsetof(ochre_superblock, sb_volname), OCHRE_VOLNAME_SIZE, raw,
                "volume name");
}

uint8_t Image::sb_reserved(uint32_t i) const {
    check_index(i, sizeof(ochre_superblock::sb_reserved), "reserved byte");
    return u8(0, offsetof(ochre_superblock, sb_reserved) + i);
}

void Image::set_sb_reserved(uint32_t i, uint8_t v) {
    check_index(i, sizeof(ochre_superblock::sb_reserved), "reserved byte");
    set_u8(0, offsetof(ochre_superblock, sb_reserved) + i, v);
}

uint32_t Image::inode_size(uint32_t ino) const {
    return u32(ino, offsetof(ochre_inode, oi_size));
}
void Image::set_inode_size(uint32_t ino, uint32_t v) {
    set_u32(ino, offsetof(ochre_inode, oi_size), v);
}
uint16_t Image::inode_type(uint32_t ino) const {
    return u16(ino, offsetof(ochre_inode, oi_type));
}
void Image::set_inode_type(uint32_t ino, uint16_t v) {
    set_u16(ino, offsetof(ochre_inode, oi_type), v);
}
uint16_t Image::inode_linkcount(uint32_t ino) const {
    return u16(ino, offsetof(ochre_inode, oi_linkcount));
}
void Image::set_inode_linkcount(uint32_t ino, uint16_t v) {
    set_u16(ino, offsetof(ochre_inode, oi_linkcount), v);
}

uint32_t Image::inode_direct(uint32_t ino, uint32_t i) const {
    check_index(i, OCHRE_NDIRECT, "direct pointer");
    return u32(ino, offsetof(ochre_inode, oi_direct) + 4 * i);
}

void Image::set_inode_direct(uint32_t ino, uint32_t i, uint32_t v) {
    check_index(i, OCHRE_NDIRECT, "direct pointer");
    set_u32(ino, offsetof(ochre_inode, oi_direct) + 4 * i, v);
}

uint32_t Image::inode_indirect(uint32_t ino) const {
    return u32(ino, offsetof(ochre_inode, oi_indirect));
}
void Image::set_inode_indirect(uint32_t ino, uint32_t v) {
    set_u32(ino, offsetof(ochre_inode, oi_indirect), v);
}

uint8_t Image::inode_waste(uint32_t ino, uint32_t i) const {
    check_index(i, sizeof(ochre_inode::oi_waste), "waste byte");
    return u8(ino, offsetof(ochre_inode, oi_waste) + i);
}

void Image::set_inode_waste(uint32_t ino, uint32_t i, uint8_t v) {
    check_index(i, sizeof(ochre_inode::oi_waste), "waste byte");
    set_u8(ino, offsetof(ochre_inode, oi_waste) + i, v);
}

// Maps block j of a file to its block in the volume, with 0 meaning a hole. The first
// OCHRE_NDIRECT come from the inode; j equal to OCHRE_NDIRECT is entry 0 of the indirect block.
// The file's size is not consulted.
uint32_t Image::data_block(uint32_t ino, uint32_t j) const {
    check_index(j, OCHRE_MAXFILEBLOCKS, "data block");
    if (j < OCHRE_NDIRECT) {
        return inode_direct(ino, j);
    }
    uint32_t ind = inode_indirect(ino);
    // Without an indirect block the rest of the file is holes. Following the 0 would read pointers
    // out of the superblock.
    return ind == 0 ? 0 : indirect_entry(ind, j - OCHRE_NDIRECT);
}

uint32_t Image::indirect_entry(uint32_t b, uint32_t k) const {
    check_index(k, OCHRE_DBPERIDB, "indirect entry");
    return u32(b, 4 * k);
}

void Image::set_indirect_entry(uint32_t b, uint32_t k, uint32_t v) {
    check_index(k, OCHRE_DBPERIDB, "indirect entry");
    set_u32(b, 4 * k, v);
}

// Rounds down, so a size that is not a multiple of the entry size loses its partial last entry.
uint32_t Image::entry_count(uint32_t dir) const {
    return inode_size(dir) / OCHRE_DIRENTRY_SIZE;
}

uint32_t Image::entry_block(uint32_t dir, uint32_t k) const {
    uint32_t b = data_block(dir, k / OCHRE_DIRENTRIES_PER_BLOCK);
    // Block 0 is the superblock, so using a hole's 0 as a block number would read or overwrite
    // that. The index is not compared with entry_count, so slots past the directory's size are
    // reachable if their block is allocated.
    if (b == 0) {
        throw std::out_of_range("entry " + std::to_string(k) + " of directory " +
                                std::to_string(dir) + " lies in a hole");
    }
    return b;
}

const uint8_t *Image::entry_ptr(uint32_t dir, uint32_t k) const {
    return block(entry_block(dir, k)) + entry_offset(k);
}

uint8_t *Image::entry_ptr(uint32_t dir, uint32_t k) {
    return block(entry_block(dir, k)) + entry_offset(k);
}

uint32_t Image::entry_ino(uint32_t dir, uint32_t k) const {
    return get_be32(entry_ptr(dir, k) + offsetof(ochre_direntry, od_ino));
}

// Changes the number alone; the slot keeps its name even when v is 0.
void Image::set_entry_ino(uint32_t dir, uint32_t k, uint32_t v) {
    put_be32(entry_ptr(dir, k) + offsetof(ochre_direntry, od_ino), v);
}

std::string Image::entry_name(uint32_t dir, uint32_t k) const {
    return field_text(entry_ptr(dir, k) + offsetof(ochre_direntry, od_name), OCHRE_NAMELEN);
}

void Image::set_entry_name(uint32_t dir, uint32_t k, std::string_view raw) {
    store_field(entry_ptr(dir, k) + offsetof(ochre_direntry, od_name), OCHRE_NAMELEN, raw,
                "entry name");
}

// Returns the first match when a name occurs twice. Only names are compared, so a slot with inode
// number 0 can match too.
uint32_t Image::entry_index(uint32_t dir, std::string_view name) const {
    uint32_t n = entry_count(dir);
    // A directory cannot address more entries than this; a damaged size must not make the
    // search run through holes forever.
    uint32_t limit = OCHRE_MAXFILEBLOCKS * OCHRE_DIRENTRIES_PER_BLOCK;
    for (uint32_t k = 0; k < n && k < limit; k++) {
        // Holes are skipped because entry_name would throw on them. A pointer past the end of the
        // image is not skipped and ends the search with an exception.
        if (data_block(dir, k / OCHRE_DIRENTRIES_PER_BLOCK) != 0 && entry_name(dir, k) == name) {
            return k;
        }
    }
    throw std::out_of_range("directory " + std::to_string(dir) + " has no entry \"" +
                            std::string(name) + "\"");
}

// Bits count from the low end of each byte: block 13 is in byte 1 (13 / 8), bit 5 (13 % 8), of the
// first bitmap block.
bool Image::bitmap_bit(uint64_t b) const {
    return (u8(OCHRE_FREEMAP_START + b / OCHRE_FREEMAPBITS, (b % OCHRE_FREEMAPBITS) / 8) >>
            (b % 8)) &
           1;
}

// Rewrites one byte and keeps its other seven bits: for block 13 the mask is 0x20. Only the bitmap
// byte must lie inside the image, not block b itself.
void Image::set_bitmap_bit(uint64_t b, bool used) {
    uint64_t blk = OCHRE_FREEMAP_START + b / OCHRE_FREEMAPBITS;
    uint32_t off = (b % OCHRE_FREEMAPBITS) / 8;
    uint8_t mask = static_cast<uint8_t>(1u << (b % 8));
    uint8_t v = u8(blk, off);
    set_u8(blk, off, used ? static_cast<uint8_t>(v | mask) : static_cast<uint8_t>(v & ~mask));
}

namespace {

// Splits "a/b/c" into its non-empty components.
std::vector<std::string_view> components(std::string_view path) {
    // The pieces are views into path, so its characters must outlive the result. Leading, doubled
    // and trailing slashes add nothing: "/a//b" gives "a" and "b".
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) {
            j = path.size();
        }
        if (j > i) {
            out.push_back(path.substr(i, j - i));
        }
        i = j + 1;
    }
    return out;
}

} // namespace

// An empty path or "/" gives the root. "." and ".." get no special treatment: they are looked up
// as names and lead wherever the stored entries point.
uint32_t Image::ino(std::string_view path) const {
    uint32_t cur = OCHRE_ROOTDIR_INO;
    for (std::string_view name : components(path)) {
        cur = entry_ino(cur, entry_index(cur, name));
    }
    return cur;
}

uint32_t Image::parent_ino(std::string_view path) const {
    auto parts = components(path);
    if (parts.empty()) {
        throw std::out_of_range("the root has no entry in a parent");
    }
    uint32_t cur = OCHRE_ROOTDIR_INO;
    // Stops before the last component, which therefore need not exist: "a/b/c" looks up only "a"
    // and "b".
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        cur = entry_ino(cur, entry_index(cur, parts[i]));
    }
    return cur;
}

// The result is an index within the directory that parent_ino gives for the same path; the entry
// accessors need both.
uint32_t Image::path_entry(std::string_view path) const {
    auto parts = components(path);
    if (parts.empty()) {
        throw std::out_of_range("the root has no entry in a parent");
    }
    return entry_index(parent_ino(path), parts.back());
}

std::vector<uint8_t> Image::snapshot() const {
    return std::vector<uint8_t>(map_, map_ + nblocks_ * OCHRE_BLOCKSIZE);
}

// Compares the image with an earlier snapshot and lists the differing blocks in ascending order.
// If the snapshot had 10 blocks and the image has 12, blocks 0 to 9 are compared and 10 and 11 are
// added unconditionally.
std::vector<uint32_t> Image::changed_blocks(const std::vector<uint8_t> &before) const {
    std::vector<uint32_t> out;
    uint64_t n = before.size() / OCHRE_BLOCKSIZE;
    uint64_t common = n < nblocks_ ? n : nblocks_;
    for (uint64_t b = 0; b < common; b++) {
        if (std::memcmp(map_ + b * OCHRE_BLOCKSIZE, before.data() + b * OCHRE_BLOCKSIZE,
                        OCHRE_BLOCKSIZE) != 0) {
            out.push_back(static_cast<uint32_t>(b));
        }
    }
    // Blocks that exist on one side only count as changed.
    for (uint64_t b = common; b < (n > nblocks_ ? n : nblocks_); b++) {
        out.push_back(static_cast<uint32_t>(b));
    }
    return out;
}

} // namespace kit
