/*
 * Judges a volume in three steps: the superblock, a walk of the directory tree that claims the
 * blocks it finds in use, and a comparison of link counts and bitmap with those claims. The order
 * is needed, since the superblock gives the block count that bounds later reads, and the claims
 * are complete only once the walk is over. Walk keeps the tables these steps share and writes into
 * the Consistency that examine() returns. A broken rule is noted as text and the walk goes on
 * where it can, so one image may yield many problems.
 */
#include "kit_verify.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "kit_image.h"

namespace kit {

namespace {

// Upper bound on the entries walked in one directory, whatever size its inode claims.
constexpr uint32_t MAX_DIR_ENTRIES = OCHRE_MAXFILEBLOCKS * OCHRE_DIRENTRIES_PER_BLOCK;

// Serves for one run(). It keeps references to the image and the result, so both must outlive it.
class Walk {
  public:
    Walk(const Image &img, std::size_t limit, Consistency &c) : img_(img), limit_(limit), c_(c) {}
    void run();

  private:
    // Past the limit a problem is only counted, so a badly damaged image cannot grow the list
    // without end.
    void problem(std::string text) {
        if (c_.problems.size() < limit_) {
            c_.problems.push_back(std::move(text));
        } else {
            c_.unlisted++;
        }
    }
    bool superblock();
    void claim(uint32_t b, const std::string &what);
    void inode(uint32_t ino);
    void pointer(uint32_t ino, uint32_t p, uint64_t position, uint64_t sizeblocks,
                 const std::string &what);
    uint32_t dir_block(uint32_t dir, uint32_t j) const;
    void directory(uint32_t dir, uint32_t parent);
    void links_and_bitmap();

    const Image &img_;
    std::size_t limit_;
    Consistency &c_;
    uint32_t n_ = 0;              // the superblock's block count
    uint32_t m_ = 0;              // its bitmap blocks
    std::vector<uint8_t> claims_; // per block: 0, 1, or 2 for used twice or more
    std::vector<uint8_t> seen_;   // per inode: 0, DIR or FILE
    std::vector<uint32_t> links_; // per file inode: entries naming it
    std::vector<std::pair<uint32_t, uint32_t>> stack_; // directories to walk, with parents
};

std::string num(uint64_t v) {
    return std::to_string(v);
}

// False means the block count or bitmap position cannot be relied on and the walk must not start.
// Problems with the name or the reserved area are noted but still return true, as nothing later
// depends on them.
bool Walk::superblock() {
    if (img_.blocks() == 0) {
        problem("the image holds no block");
        return false;
    }
    if (img_.sb_magic() != OCHRE_MAGIC) {
        problem("superblock: no ochre magic number");
        return false;
    }
    n_ = img_.sb_nblocks();
    c_.nblocks = n_;
    m_ = OCHRE_FREEMAPBLOCKS(n_);
    if (n_ == 0 || m_ == 0) {
        problem("superblock: invalid block count " + num(n_));
        return false;
    }
    // From here on a block number below n_ is also inside the image; the later range checks rest
    // on this.
    if (n_ > img_.blocks()) {
        problem("superblock: block count " + num(n_) + " is larger than the image (" +
                num(img_.blocks()) + " blocks)");
        return false;
    }
    // Added in 64 bits so that the sum cannot wrap. With the bitmap at block 2 and one bitmap
    // block, a count of 2 fails (3 > 2) and 3 is the smallest accepted.
    if (uint64_t{OCHRE_FREEMAP_START} + m_ > n_) {
        problem("superblock: " + num(n_) + " blocks cannot hold the root and the bitmap");
        return false;
    }
    std::string name = img_.bytes(0, offsetof(ochre_superblock, sb_volname), OCHRE_VOLNAME_SIZE);
    size_t nul = name.find('\0');
    if (nul == std::string::npos) {
        problem("superblock: volume name not terminated");
    } else if (name.substr(0, nul).find_first_of(":/") != std::string::npos) {
        problem("superblock: volume name holds a colon or slash");
    }
    std::string reserved = img_.bytes(0, offsetof(ochre_superblock, sb_reserved),
                                      sizeof(ochre_superblock::sb_reserved));
    if (reserved.find_first_not_of('\0') != std::string::npos) {
        problem("superblock: reserved area not zero");
    }
    return true;
}

// The caller must have checked b < n_. Each claim after the first is reported, but the block still
// counts once in used_blocks.
void Walk::claim(uint32_t b, const std::string &what) {
    if (claims_[b] == 0) {
        claims_[b] = 1;
    } else {
        claims_[b] = 2;
        problem("block " + num(b) + " used twice, again as " + what);
    }
}

// Handles a nonzero pointer; callers skip zeros as holes. Only a pointer that is in range and
// within the contents claims its block, so a block reached by a bad pointer alone counts as unused
// when the bitmap is compared.
void Walk::pointer(uint32_t ino, uint32_t p, uint64_t position, uint64_t sizeblocks,
                   const std::string &what) {
    std::string who = "inode " + num(ino) + " " + what;
    if (p >= n_) {
        problem(who + " points outside the volume: " + num(p));
    } else if (position >= sizeblocks) {
        problem(who + " lies past the end of the contents: " + num(p));
    } else {
        claim(p, "data of inode " + num(ino));
    }
}

// Claims the inode's own block, its indirect block and its data blocks. Call it once per inode, or
// all of these would be reported as used twice.
void Walk::inode(uint32_t ino) {
    claim(ino, "inode " + num(ino));
    std::string waste =
        img_.bytes(ino, offsetof(ochre_inode, oi_waste), sizeof(ochre_inode::oi_waste));
    if (waste.find_first_not_of('\0') != std::string::npos) {
        problem("inode " + num(ino) + ": waste area not zero");
    }
    // Rounds up to whole blocks, in 64 bits because a size near the 32-bit maximum would wrap.
    // With 512-byte blocks, 100 bytes give 1 and 9000 give 18.
    uint64_t sizeblocks = (uint64_t{img_.inode_size(ino)} + OCHRE_BLOCKSIZE - 1) / OCHRE_BLOCKSIZE;
    for (uint32_t j = 0; j < OCHRE_NDIRECT; j++) {
        uint32_t p = img_.inode_direct(ino, j);
        if (p != 0) {
            pointer(ino, p, j, sizeblocks, "direct pointer " + num(j));
        }
    }
    uint32_t ind = img_.inode_indirect(ino);
    if (ind == 0) {
        return;
    }
    if (ind >= n_) {
        problem("inode " + num(ino) + " indirect pointer points outside the volume: " + num(ind));
        return;
    }
    // Claimed before its entries, so an indirect block that some file also uses as data shows up
    // as shared.
    claim(ind, "indirect block of inode " + num(ino));
    uint32_t entries = 0;
    for (uint32_t k = 0; k < OCHRE_DBPERIDB; k++) {
        uint32_t p = img_.indirect_entry(ind, k);
        if (p != 0) {
            // Counts any nonzero entry, even one that pointer() rejects; "holds no entry" means
            // all are zero.
            entries++;
            // Positions continue after the direct pointers: with 15 of those, entry 2 is block 17
            // of the contents.
            pointer(ino, p, OCHRE_NDIRECT + k, sizeblocks, "indirect entry " + num(k));
        }
    }
    if (entries == 0) {
        problem("inode " + num(ino) + ": indirect block " + num(ind) + " holds no entry");
    }
}

// Volume block of directory block j, or 0 where there is none to read.
uint32_t Walk::dir_block(uint32_t dir, uint32_t j) const {
    // Zero can stand for "none" because block 0 is the superblock and never directory data.
    // Pointers outside the volume also become 0, so the caller may read any other result.
    uint32_t b = 0;
    if (j < OCHRE_NDIRECT) {
        b = img_.inode_direct(dir, j);
    } else {
        uint32_t ind = img_.inode_indirect(dir);
        b = ind != 0 && ind < n_ ? img_.indirect_entry(ind, j - OCHRE_NDIRECT) : 0;
    }
    return b < n_ ? b : 0;
}

// Walks one directory: claims its blocks through inode(), checks its entries, queues the
// subdirectories on stack_ and examines files at once. Names and the link count are judged after
// the last entry.
void Walk::directory(uint32_t dir, uint32_t parent) {
    std::string who = "directory " + num(dir);
    inode(dir);
    c_.dirs++;
    uint32_t size = img_.inode_size(dir);
    if (size % OCHRE_DIRENTRY_SIZE != 0) {
        problem(who + ": size " + num(size) + " is not a whole number of entries");
    }
    // A partial entry at the end is dropped: size 300 with 64-byte entries leaves 4 to read.
    uint32_t count = size / OCHRE_DIRENTRY_SIZE;
    if (count > MAX_DIR_ENTRIES) {
        problem(who + ": size " + num(size) + " reaches past the last block it can address");
        // Without this cap a damaged size would take j beyond the blocks an inode can address.
        count = MAX_DIR_ENTRIES;
    }
    uint32_t dots = 0, dotdots = 0, subdirs = 0;
    std::vector<std::string> names;
    for (uint32_t j = 0; j * OCHRE_DIRENTRIES_PER_BLOCK < count; j++) {
        uint32_t b = dir_block(dir, j);
        if (b == 0) {
            problem(who + ": block " + num(j) + " is a hole");
            continue;
        }
        for (uint32_t s = 0; s < OCHRE_DIRENTRIES_PER_BLOCK; s++) {
            uint32_t k = j * OCHRE_DIRENTRIES_PER_BLOCK + s;
            // The last block may be partly used: with 8 entries per block and a count of 10, block
            // 1 stops after its second slot.
            if (k >= count) {
                break;
            }
            std::string at = who + " entry " + num(k);
            uint32_t off = s * OCHRE_DIRENTRY_SIZE;
            uint32_t ino = img_.u32(b, off + offsetof(ochre_direntry, od_ino));
            std::string raw = img_.bytes(b, off + offsetof(ochre_direntry, od_name), OCHRE_NAMELEN);
            // Inode 0 marks an unused slot; its name must start with a NUL, and it counts towards
            // nothing else.
            if (ino == 0) {
                if (raw[0] != '\0') {
                    problem(at + ": a name but no inode");
                }
                continue;
            }
            size_t nul = raw.find('\0');
            if (nul == std::string::npos) {
                problem(at + ": name not terminated");
            }
            // Without a NUL, substr takes the whole field, so the remaining checks still run on
            // that name.
            std::string name = raw.substr(0, nul);
            if (name.empty()) {
                problem(at + ": an inode but no name");
            } else if (name.find_first_of(":/") != std::string::npos) {
                problem(at + ": name holds a colon or slash");
            }
            // Must come before ino indexes seen_ and links_ or is read as an inode. The skipped
            // entry takes no part in the counts or the duplicate check.
            if (ino >= n_) {
                problem(at + ": inode " + num(ino) + " outside the volume");
                continue;
            }
            names.push_back(name);
            if (name == ".") {
                dots++;
                if (ino != dir) {
                    problem(at + ": \".\" names " + num(ino));
                }
                continue;
            }
            if (name == "..") {
                dotdots++;
                if (ino != parent) {
                    problem(at + ": \"..\" names " + num(ino) + ", not the parent " + num(parent));
                }
                continue;
            }
            uint16_t type = img_.inode_type(ino);
            if (type == OCHRE_TYPE_DIR) {
                // Already reached by another entry, or an ancestor in a loop. Not queueing it
                // again is what makes the walk end; it is not added to subdirs either.
                if (seen_[ino] != 0) {
                    problem(at + ": names directory " + num(ino) + " a second time");
                    continue;
                }
                // Marked when found, not when walked, so a second entry met while it still waits
                // on the stack is caught too.
                seen_[ino] = OCHRE_TYPE_DIR;
                subdirs++;
                stack_.emplace_back(ino, dir);
            } else if (type == OCHRE_TYPE_FILE) {
                // Each entry adds a link, but only the first examines the inode. Otherwise a file
                // with two hard links would have its blocks claimed twice.
                if (links_[ino]++ == 0) {
                    seen_[ino] = OCHRE_TYPE_FILE;
                    c_.files++;
                    inode(ino);
                }
            } else {
                problem(at + ": inode " + num(ino) + " has invalid type " + num(type));
            }
        }
    }
    if (dots != 1) {
        problem(who + ": " + num(dots) + " entries named \".\"");
    }
    if (dotdots != 1) {
        problem(who + ": " + num(dotdots) + " entries named \"..\"");
    }
    std::sort(names.begin(), names.end());
    for (size_t i = 1; i < names.size(); i++) {
        // Sorting has put equal names side by side. Repeated "." and ".." are left out because the
        // counts above report them.
        if (names[i] == names[i - 1] && names[i] != "." && names[i] != "..") {
            problem(who + ": two entries named \"" + names[i] + "\"");
        }
    }
    // The two are its own "." and its entry in the parent (for the root, its own ".."); each
    // subdirectory adds one through its "..".
    uint16_t lc = img_.inode_linkcount(dir);
    if (lc != 2 + subdirs) {
        problem(who + ": link count " + num(lc) + " where it has " + num(subdirs) +
                " subdirectories");
    }
}

// Runs after the whole tree is walked, since hard links to a file may sit in any directory.
void Walk::links_and_bitmap() {
    for (uint32_t ino = 0; ino < n_; ino++) {
        if (seen_[ino] == OCHRE_TYPE_FILE && img_.inode_linkcount(ino) != links_[ino]) {
            problem("file " + num(ino) + ": link count " + num(img_.inode_linkcount(ino)) +
                    " where " + num(links_[ino]) + " entries name it");
        }
    }
    // Covers every bit of the bitmap blocks, also those past the volume, which must be set. With
    // 30 blocks, bits 0 to 29 follow claims_ and the rest must read as used; testing b >= n_ first
    // keeps the index in range.
    for (uint64_t b = 0; b < uint64_t{m_} * OCHRE_FREEMAPBITS; b++) {
        bool used = b >= n_ || claims_[b] != 0;
        if (img_.bitmap_bit(b) != used) {
            problem("bitmap shows block " + num(b) +
                    (used ? " free, but it is in use" : " in use, but nothing uses it"));
        }
    }
}

void Walk::run() {
    if (!superblock()) {
        return;
    }
    // Sized only after superblock() has bounded n_ by the image, so a damaged count cannot ask for
    // huge tables.
    claims_.assign(n_, 0);
    seen_.assign(n_, 0);
    links_.assign(n_, 0);
    // The superblock and bitmap are claimed in advance, so a pointer into them is reported as a
    // second use.
    claims_[0] = 1;
    for (uint32_t i = 0; i < m_; i++) {
        claims_[OCHRE_FREEMAP_START + i] = 1;
    }
    if (img_.inode_type(OCHRE_ROOTDIR_INO) != OCHRE_TYPE_DIR) {
        problem("the root inode is not a directory");
        // Without a root there are no claims to compare, so the bitmap is not judged and
        // used_blocks stays 0.
        return;
    }
    seen_[OCHRE_ROOTDIR_INO] = OCHRE_TYPE_DIR;
    // The root is its own parent, which is what its ".." must name.
    stack_.emplace_back(OCHRE_ROOTDIR_INO, OCHRE_ROOTDIR_INO);
    // An explicit stack keeps a very deep tree from exhausting the call stack.
    while (!stack_.empty()) {
        // Copied out, because pop_back and the pushes in directory() would invalidate a reference.
        auto [dir, parent] = stack_.back();
        stack_.pop_back();
        directory(dir, parent);
    }
    links_and_bitmap();
    for (uint32_t b = 0; b < n_; b++) {
        c_.used_blocks += claims_[b] != 0;
    }
}

} // namespace

std::string Consistency::summary() const {
    return num(used_blocks) + " blocks used (of " + num(nblocks) + "); " + num(dirs) +
           " directories; " + num(files) + " files";
}

Consistency examine(const Image &img, std::size_t limit) {
    Consistency c;
    // w fills c by reference, so findings made before an exception are still returned. The
    // exception is then listed whatever the limit.
    Walk w(img, limit, c);
    try {
        w.run();
    } catch (const std::exception &e) {
        // Every read is bounded before it is made; this is a fault of the walk itself.
        c.problems.push_back(std::string("the walk stopped: ") + e.what());
    }
    return c;
}

::testing::AssertionResult IsConsistent(const Image &img) {
    Consistency c = examine(img);
    if (c.consistent()) {
        return ::testing::AssertionSuccess();
    }
    auto fail = ::testing::AssertionFailure();
    fail << img.path() << " is not consistent:";
    for (const std::string &p : c.problems) {
        fail << "\n  " << p;
    }
    if (c.unlisted != 0) {
        fail << "\n  and " << c.unlisted << " more";
    }
    return fail;
}

} // namespace kit
