// The fatal face of the block device: each failure prints the device's message after the
// program's name and ends the program with status 3.
#include "blockdev.h"
#include "hostsupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

using ochre::BlockDev;
using ochre::Status;

std::unique_ptr<BlockDev> disk;
// The name in front of every message: the one the device was handed over with, else the
// program's own.
const char *program;

[[noreturn]] void fatal(const char *text, const char *what) {
    fprintf(stderr, "%s: %s%s\n", program != nullptr ? program : program_invocation_short_name,
            text, what);
    exit(HOSTSUPPORT_FATAL);
}

inline void check(const Status &st) {
    if (__builtin_expect(!st.ok(), 0)) {
        fatal(st.message.c_str(), "");
    }
}

inline BlockDev &opened(const char *op) {
    if (__builtin_expect(disk == nullptr, 0)) {
        fatal(op, ": no disk image is open");
    }
    return *disk;
}

} // namespace

namespace ochre {

void hostsupport_usedisk(std::unique_ptr<BlockDev> dev, const char *name) {
    if (disk != nullptr) {
        fatal(dev->path().c_str(), ": a disk image is already open");
    }
    program = name;
    disk = std::move(dev);
}

} // namespace ochre

void hostcompat_init(int, char **) {
    // Nothing to prepare on this host: diagnostics already carry the program's name.
}

void opendisk(const char *path) {
    if (disk != nullptr) {
        fatal(path, ": a disk image is already open");
    }
    program = nullptr;
    std::unique_ptr<BlockDev> dev;
    Status st = ochre::blockdev_open(path, ochre::DevAccess::ReadWrite, &dev);
    if (st.ok()) {
        st = ochre::blockdev_wrapfaults(&dev);
    }
    check(st);
    disk = std::move(dev);
}

uint32_t diskblocks() {
    return opened("diskblocks").blocks();
}

uint64_t diskimageblocks() {
    return opened("diskimageblocks").imageblocks();
}

void diskreadpart(void *buf, uint32_t block, uint32_t offset, uint32_t len) {
    check(opened("diskread").read(block, buf, offset, len));
}

void diskread(void *buf, uint32_t block) {
    check(opened("diskread").read(block, buf, 0, ochre::BLOCKDEV_BLOCKSIZE));
}

void diskprefetch(uint32_t block) {
    if (disk != nullptr) {
        disk->prefetch(block);
    }
}

void diskwrite(const void *buf, uint32_t block) {
    check(opened("diskwrite").write(block, buf));
}

void closedisk() {
    Status st = opened("closedisk").close();
    disk.reset();
    check(st);
}
