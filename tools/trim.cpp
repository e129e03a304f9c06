/*
 * Turns runs of block numbers into byte ranges and releases them one by one through a descriptor
 * opened for the call. The file type picks the request, and the first failure ends the loop,
 * leaving earlier runs released. With no runs, an image file is still flushed.
 */
#include "trim.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ochre {

namespace {

Status syserr(int e, const char *path, const char *what) {
    return {e, std::string(path) + ": " + what + ": " + strerror(e)};
}

} // namespace

Status trim_runs(const char *path, const std::vector<std::pair<uint32_t, uint32_t>> &runs) {
    // A descriptor of its own: the device layer has no call for this. The caller's lock on
    // the image covers it.
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return syserr(errno, path, "cannot open");
    }
    struct stat st;
    Status result;
    if (fstat(fd, &st) != 0) {
        result = syserr(errno, path, "cannot examine");
    }
    bool device = S_ISBLK(st.st_mode);
    for (size_t i = 0; result.ok() && i < runs.size(); i++) {
        // Widened before multiplying, so a large block number cannot wrap at 32 bits; run (3, 2)
        // starts three blocks in and spans two.
        uint64_t off = uint64_t{runs[i].first} * BLOCKDEV_BLOCKSIZE;
        uint64_t len = uint64_t{runs[i].second} * BLOCKDEV_BLOCKSIZE;
        if (device) {
            // BLKDISCARD takes a byte offset and a length, not an end.
            uint64_t range[2] = {off, len};
            if (ioctl(fd, BLKDISCARD, range) != 0) {
                result = syserr(errno, path, "discard failed");
            }
        } else if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                             static_cast<off_t>(off), static_cast<off_t>(len)) != 0) {
            result = syserr(errno, path, "cannot punch a hole");
        }
    }
    if (result.ok() && !device && fsync(fd) != 0) {
        result = syserr(errno, path, "cannot flush");
    }
    close(fd);
    return result;
}

} // namespace ochre
