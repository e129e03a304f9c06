// Test-only disk-image access for the checker's modules run in-process: blocks written stay
// in memory until closedisk makes them durable in the image file, as a host's page cache does
// until a flush. A run that ends without closedisk therefore leaves the image as it was.
#include "hostsupport.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fd = -1;
uint32_t nblocks;
std::map<uint32_t, std::array<unsigned char, 512>> pending;

void requireblock(uint32_t block) {
    if (fd < 0 || block >= nblocks) {
        errx(HOSTSUPPORT_FATAL, "volatile disk: block %u out of reach", block);
    }
}

} // namespace

void hostcompat_init(int, char **) {}

void opendisk(const char *path) {
    fd = open(path, O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        err(HOSTSUPPORT_FATAL, "%s", path);
    }
    uint64_t blocks = static_cast<uint64_t>(st.st_size) / 512;
    nblocks = blocks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(blocks);
    pending.clear();
}

uint32_t diskblocks() {
    return nblocks;
}

void diskreadpart(void *buf, uint32_t block, uint32_t offset, uint32_t len) {
    requireblock(block);
    if (auto it = pending.find(block); it != pending.end()) {
        memcpy(buf, it->second.data() + offset, len);
        return;
    }
    if (pread(fd, buf, len, static_cast<off_t>(block) * 512 + offset) !=
        static_cast<ssize_t>(len)) {
        err(HOSTSUPPORT_FATAL, "volatile disk: block %u", block);
    }
}

void diskread(void *buf, uint32_t block) {
    diskreadpart(buf, block, 0, 512);
}

void diskprefetch(uint32_t) {}

void diskwrite(const void *buf, uint32_t block) {
    requireblock(block);
    memcpy(pending[block].data(), buf, 512);
}

void closedisk() {
    for (const auto &[block, data] : pending) {
        if (pwrite(fd, data.data(), 512, static_cast<off_t>(block) * 512) != 512) {
            err(HOSTSUPPORT_FATAL, "volatile disk: block %u", block);
        }
    }
    pending.clear();
    close(fd);
    fd = -1;
}
