// Baseline for the checker's benchmark: reads every metadata block of a volume exactly once,
// one 512-byte read each (superblock, bitmap, every reachable inode, indirect block and
// directory block), and nothing else. Prints the number of blocks read.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

int fd;
uint32_t nblocks;
uint64_t nread;

uint32_t be32(const unsigned char *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void readblock(uint32_t block, unsigned char *buf) {
    if (pread(fd, buf, 512, static_cast<off_t>(block) * 512) != 512) {
        err(1, "block %u", block);
    }
    nread++;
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
    unsigned char buf[512];
    readblock(0, buf);
    nblocks = be32(buf + 4);
    uint32_t mapblocks = (nblocks + 4095) / 4096;
    for (uint32_t i = 0; i < mapblocks; i++) {
        readblock(2 + i, buf);
    }
    std::vector<bool> seen(nblocks);
    std::vector<uint32_t> pending{1};
    seen[1] = true;
    unsigned char ind[512];
    while (!pending.empty()) {
        uint32_t ino = pending.back();
        pending.pop_back();
        readblock(ino, buf);
        uint32_t size = be32(buf);
        bool isdir = buf[4] == 0 && buf[5] == 2;
        uint32_t ptrs[143] = {};
        for (int i = 0; i < 15; i++) {
            ptrs[i] = be32(buf + 8 + 4 * i);
        }
        uint32_t indirect = be32(buf + 68);
        if (indirect != 0 && indirect < nblocks) {
            readblock(indirect, ind);
            for (int k = 0; k < 128; k++) {
                ptrs[15 + k] = be32(ind + 4 * k);
            }
        }
        if (!isdir) {
            continue;
        }
        uint32_t dblocks = (size + 511) / 512;
        for (uint32_t b = 0; b < dblocks && b < 143; b++) {
            if (ptrs[b] == 0 || ptrs[b] >= nblocks) {
                continue;
            }
            unsigned char dir[512];
            readblock(ptrs[b], dir);
            for (int e = 0; e < 8 && b * 8 + e < size / 64; e++) {
                const unsigned char *ent = dir + 64 * e;
                uint32_t child = be32(ent);
                const char *name = reinterpret_cast<const char *>(ent + 4);
                if (child == 0 || child >= nblocks || strcmp(name, ".") == 0 ||
                    strcmp(name, "..") == 0 || seen[child]) {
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
