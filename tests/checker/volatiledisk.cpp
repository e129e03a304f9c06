/*
 * Presents an image file as a block device whose writes wait in memory. Written blocks go into a
 * map keyed by block number, and reads look there before they turn to the file, so a caller sees
 * its own writes at once. A flush copies the waiting blocks to the file in ascending order, and
 * closing flushes before it gives up the descriptor.
 */
#include "volatiledisk.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ochre::Status;

class VolatileDisk final : public ochre::BlockDev {
  public:
    VolatileDisk(std::string path, int fd, uint32_t blocks)
        : path_(std::move(path)), fd_(fd), blocks_(blocks) {}
    ~VolatileDisk() override {
        // The descriptor is -1 after close(), which prevents a second release. Blocks still
        // pending are dropped here, not flushed.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    const std::string &path() const override { return path_; }
    uint32_t blocks() const override { return blocks_; }
    bool writable() const override { return true; }

    Status read(uint32_t block, void *buf, uint32_t offset, uint32_t len) override {
        if (Status st = reach(block); !st.ok()) {
            return st;
        }
        if (auto it = pending_.find(block); it != pending_.end()) {
            memcpy(buf, it->second.data() + offset, len);
            return {};
        }
        // The cast widens the block number before the multiplication, which would otherwise
        // overflow 32 bits beyond 4 GiB. Block 3 at offset 8 is byte 1544.
        if (pread(fd_, buf, len, static_cast<off_t>(block) * 512 + offset) !=
            static_cast<ssize_t>(len)) {
            return failed(block);
        }
        return {};
    }

    Status write(uint32_t block, const void *buf) override {
        if (Status st = reach(block); !st.ok()) {
            return st;
        }
        memcpy(pending_[block].data(), buf, 512);
        return {};
    }

    Status flush() override {
        for (const auto &[block, data] : pending_) {
            if (pwrite(fd_, data.data(), 512, static_cast<off_t>(block) * 512) != 512) {
                return failed(block);
            }
        }
        // Reached only when every block was written; after a failure the map stays whole, and a
        // later flush writes all of it again.
        pending_.clear();
        return {};
    }

    Status close() override {
        // The descriptor is released even when this flush fails, and the caller gets the flush's
        // status.
        Status st = flush();
        ::close(fd_);
        fd_ = -1;
        return st;
    }

  private:
    Status reach(uint32_t block) const {
        if (fd_ < 0 || block >= blocks_) {
            return {EIO, "volatile disk: block " + std::to_string(block) + " out of reach"};
        }
        return {};
    }
    Status failed(uint32_t block) const {
        return {errno, "volatile disk: block " + std::to_string(block) + ": " + strerror(errno)};
    }

    std::string path_;
    int fd_;
    uint32_t blocks_;
    std::map<uint32_t, std::array<unsigned char, 512>> pending_;
};

} // namespace

std::unique_ptr<ochre::BlockDev> volatiledisk_open(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
        return nullptr;
    }
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    // A partial block at the end is out of reach: 1300 bytes give 2 blocks.
    uint64_t blocks = static_cast<uint64_t>(st.st_size) / 512;
    return std::make_unique<VolatileDisk>(
        path, fd, blocks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(blocks));
}
