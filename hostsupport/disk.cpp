// The fatal face of the block device: each failure prints the device's message after the
// program's name and ends the program with status 3.
//
// Built twice: as the product library, and with HOSTSUPPORT_FAULTS as a test-only variant
// whose default opener stacks the fault layer of blockdev_faults.h on the real device.
#include "blockdev.h"
#include "hostsupport.h"

#ifdef HOSTSUPPORT_FAULTS
#include "blockdev_faults.h"
#endif

#include <err.h>

namespace {

using ochre::BlockDev;
using ochre::DevStatus;

std::unique_ptr<BlockDev> disk;

DevStatus defaultopener(const char *path, std::unique_ptr<BlockDev> *out) {
    DevStatus st = ochre::blockdev_open(path, ochre::DevAccess::ReadWrite, out);
#ifdef HOSTSUPPORT_FAULTS
    if (st.ok()) {
        st = ochre::blockdev_faults_wrap(out);
    }
#endif
    return st;
}

ochre::DiskOpener opener = defaultopener;

[[noreturn]] void fail(const DevStatus &st) {
    errx(HOSTSUPPORT_FATAL, "%s", st.message.c_str());
}

inline void check(const DevStatus &st) {
    if (__builtin_expect(!st.ok(), 0)) {
        fail(st);
    }
}

inline BlockDev &opened(const char *op) {
    if (__builtin_expect(disk == nullptr, 0)) {
        errx(HOSTSUPPORT_FATAL, "%s: no disk image is open", op);
    }
    return *disk;
}

} // namespace

namespace ochre {

void hostsupport_setopener(DiskOpener o) {
    opener = o != nullptr ? o : defaultopener;
}

} // namespace ochre

void hostcompat_init(int, char **) {
    // Nothing to prepare on this host: diagnostics already carry the program's name.
}

void opendisk(const char *path) {
    if (disk != nullptr) {
        errx(HOSTSUPPORT_FATAL, "%s: a disk image is already open", path);
    }
    std::unique_ptr<BlockDev> dev;
    check(opener(path, &dev));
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
    DevStatus st = opened("closedisk").close();
    disk.reset();
    check(st);
}
