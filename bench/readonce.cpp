// Baseline for the checker's benchmark: reads every metadata block of a volume exactly once,
// one 512-byte read each (superblock, bitmap, every reachable inode, indirect block and
// directory block), and nothing else. Prints the number of blocks read.
#include "ochrecodec.h"
#include "ochreformat.h"

#include <cstdint>
#include <cstdio>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

int fd;
uint64_t nread;

void readblock(uint32_t block, void *buf) {
    if (pread(fd, buf, OCHRE_BLOCKSIZE, static_cast<off_t>(block) * OCHRE_BLOCKSIZE) !=
        OCHRE_BLOCKSIZE) {
        err(1, "block %u", block);
    }
    nread++;
}

// "." or "..", looking no further than the name field.
bool isdotname(const ochre_direntry &e) {
    return e.od_name[0] == '.' &&
           (e.od_name[1] == '\0' || (e.od_name[1] == '.' && e.od_name[2] == '\0'));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        errx(2, "usage: readonce IMAGE");
    }
    fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        err(1, "%s", argv[1]);
    }
    ochre_superblock sb;
    readblock(0, &sb);
    ochre::convert(sb);
    off_t end = lseek(fd, 0, SEEK_END); // an image file or a block device
    if (end < 0) {
        err(1, "%s", argv[1]);
    }
    if (ochre::sbverdict(sb, static_cast<uint64_t>(end) / OCHRE_BLOCKSIZE) !=
        ochre::SbVerdict::OK) {
        errx(1, "%s: not an ochre volume this program can read", argv[1]);
    }
    uint32_t nblocks = sb.sb_nblocks;
    ochre_freemapblock map;
    for (uint32_t i = 0; i < OCHRE_FREEMAPBLOCKS(nblocks); i++) {
        readblock(OCHRE_FREEMAP_START + i, &map);
    }
    std::vector<bool> seen(nblocks);
    std::vector<uint32_t> pending{OCHRE_ROOTDIR_INO};
    seen[OCHRE_ROOTDIR_INO] = true;
    while (!pending.empty()) {
        uint32_t ino = pending.back();
        pending.pop_back();
        ochre_inode inode;
        readblock(ino, &inode);
        ochre::convert(inode);
        uint32_t ptrs[OCHRE_MAXFILEBLOCKS] = {};
        for (uint32_t i = 0; i < OCHRE_NDIRECT; i++) {
            ptrs[i] = inode.oi_direct[i];
        }
        if (inode.oi_indirect != 0 && inode.oi_indirect < nblocks) {
            ochre_indirect ind;
            readblock(inode.oi_indirect, &ind);
            ochre::convert(ind);
            for (uint32_t k = 0; k < OCHRE_DBPERIDB; k++) {
                ptrs[OCHRE_NDIRECT + k] = ind.ptrs[k];
            }
        }
        if (inode.oi_type != OCHRE_TYPE_DIR) {
            continue;
        }
        // 64 bits: a size near the top of the field must not wrap to no blocks at all.
        uint64_t entries = inode.oi_size / OCHRE_DIRENTRY_SIZE;
        uint64_t dblocks = ochre::datablocks(inode.oi_size);
        for (uint64_t b = 0; b < dblocks && b < OCHRE_MAXFILEBLOCKS; b++) {
            if (ptrs[b] == 0 || ptrs[b] >= nblocks) {
                continue;
            }
            ochre_direntry dir[OCHRE_DIRENTRIES_PER_BLOCK];
            readblock(ptrs[b], dir);
            ochre::convertdirblock(dir);
            for (uint32_t e = 0;
                 e < OCHRE_DIRENTRIES_PER_BLOCK && b * OCHRE_DIRENTRIES_PER_BLOCK + e < entries;
                 e++) {
                uint32_t child = dir[e].od_ino;
                if (child == 0 || child >= nblocks || isdotname(dir[e]) || seen[child]) {
                    continue;
                }
                seen[child] = true;
                pending.push_back(child);
            }
        }
    }
    printf("%llu\n", static_cast<unsigned long long>(nread));
    return 0;
}
