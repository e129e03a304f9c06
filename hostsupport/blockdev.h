// Block devices for the ochre tools: an image file or a block device seen as 512-byte blocks.
//
// The one disk-access implementation. Every call returns a status instead of ending the
// program, so that a library or a mount daemon can report and go on; the fatal interface of
// hostsupport.h is a thin face over it. Devices stack: an overlay that keeps writes in
// memory, an undo log, or a test-only fault injector wraps another device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace ochre {

inline constexpr uint32_t BLOCKDEV_BLOCKSIZE = 512;

// The outcome of a call of a device, or of the volume library above it, which passes a
// device's on unchanged: error is 0 on success, else an errno value; message is one line for
// a person naming what failed, without a program name in front. A device's names the image,
// the block where there is one, and the system error, e.g.
// "IMAGE: block 7: read failed: Input/output error".
struct Status {
    int error = 0;
    std::string message;
    bool ok() const { return error == 0; }
    static Status success() { return {}; }
};

enum class DevAccess {
    ReadOnly,  // O_RDONLY and a shared lock: any number of readers, no writer
    ReadWrite, // O_RDWR and an exclusive lock: the only program using the image
};

class BlockDev {
  public:
    virtual ~BlockDev() = default;
    BlockDev() = default;
    BlockDev(const BlockDev &) = delete;
    BlockDev &operator=(const BlockDev &) = delete;

    // The path the device was opened with, for messages.
    virtual const std::string &path() const = 0;
    // Whole blocks addressable with a 32-bit block number.
    virtual uint32_t blocks() const = 0;
    // Whole blocks in the image, which may be more than a 32-bit block number reaches.
    virtual uint64_t imageblocks() const { return blocks(); }
    virtual bool writable() const = 0;
    // Reads len bytes at offset within block (offset + len <= 512).
    virtual Status read(uint32_t block, void *buf, uint32_t offset = 0,
                        uint32_t len = BLOCKDEV_BLOCKSIZE) = 0;
    // Writes the 512 bytes at buf to block; buf is not changed.
    virtual Status write(uint32_t block, const void *buf) = 0;
    // Writes count blocks from buf to first, first + 1, ...: as many write calls, which a
    // device may make as one transfer.
    virtual Status writerun(uint32_t first, uint32_t count, const void *buf) {
        for (uint32_t i = 0; i < count; i++) {
            if (Status st = write(first + i,
                                  static_cast<const char *>(buf) + size_t{i} * BLOCKDEV_BLOCKSIZE);
                !st.ok()) {
                return st;
            }
        }
        return {};
    }
    // A hint that block will be read soon. Never fails.
    virtual void prefetch(uint32_t) {}
    // Makes every block written so far durable.
    virtual Status flush() = 0;
    // Flushes and releases the device (and its lock); later calls fail with EBADF.
    virtual Status close() = 0;
};

// Opens an image file or a block device. ReadWrite opens a block device exclusively and
// refuses a mounted device or an image file that backs a loop device; a lock held by another
// program gives EWOULDBLOCK with "PATH: image is in use by another program".
Status blockdev_open(const char *path, DevAccess access, std::unique_ptr<BlockDev> *out);

// blockdev_open(ReadWrite) for a program that makes a volume: with create, the regular file
// is made anew (an existing one gives EEXIST), and a regular file shorter than bytes is
// extended to bytes once it is locked and nothing else refuses it. A refusal or failure
// leaves no new file behind and the size as it was.
Status blockdev_openformat(const char *path, bool create, uint64_t bytes,
                           std::unique_ptr<BlockDev> *out);

// Whether the regular file at path (st its stat) holds any data: one of holes only, as
// truncate makes, holds none. A file that cannot be opened counts as holding data, so that a
// format refuses it rather than guessing.
bool blockdev_filehasdata(const char *path, const struct stat &st);

// A device whose writes go to memory: later reads see them, the lower device never changes.
// Memory grows with the number of distinct blocks written.
std::unique_ptr<BlockDev> blockdev_overlay(std::unique_ptr<BlockDev> lower);

// A view of lower that its owner keeps: reads go through, every write is refused, and
// closing the view leaves lower open (its descriptor and lock stay the owner's). Under an
// overlay it gives a dry run of a device that stays in use.
std::unique_ptr<BlockDev> blockdev_borrow(BlockDev &lower);

// The layers of this build that every program stacks first on a device it opens, below its
// own: the product has none and returns success; the test-only hostsupport_faults, linked in
// its place, stacks the fault injector of blockdev_faults.h (which can refuse a bad setting,
// leaving *dev as it was). The one point where the two builds differ.
Status blockdev_wrapfaults(std::unique_ptr<BlockDev> *dev);

// Hands the fatal interface of hostsupport.h a device opened and stacked by the caller, in
// place of opendisk(); its failures are printed after program ("PROGRAM: MESSAGE"). The
// modules that use that interface then reach the device through diskread, diskwrite and
// closedisk as after opendisk().
void hostsupport_usedisk(std::unique_ptr<BlockDev> dev, const char *program);

} // namespace ochre
