// The mount's device over the image: the volume library writes block by block, and a file's
// data blocks mostly lie one after the other, so writes of consecutive blocks are held and
// made one transfer. Nothing is reordered: the held run goes before any other write or read,
// and the mount drains it at the end of every change, before its reply. So readers side by
// side, which run only between changes, find no run held and change nothing here.
#pragma once

#include "blockdev.h"

#include <memory>
#include <vector>

namespace ochre {

class RunDev final : public BlockDev {
  public:
    explicit RunDev(std::unique_ptr<BlockDev> lower) : lower_(std::move(lower)) {}

    const std::string &path() const override { return lower_->path(); }
    uint32_t blocks() const override { return lower_->blocks(); }
    uint64_t imageblocks() const override { return lower_->imageblocks(); }
    bool writable() const override { return lower_->writable(); }
    Status read(uint32_t block, void *buf, uint32_t offset = 0,
                uint32_t len = BLOCKDEV_BLOCKSIZE) override;
    Status write(uint32_t block, const void *buf) override;
    void prefetch(uint32_t block) override { lower_->prefetch(block); }
    Status flush() override;
    Status close() override;
    // Writes the held run. After a failure every later write fails the same way, so that the
    // library stops changing a volume whose image no longer follows it; reads go on.
    Status drain();

  private:
    static constexpr uint32_t MAXRUN = 256; // blocks held at most (128 KiB)
    std::unique_ptr<BlockDev> lower_;
    std::vector<char> run_ = std::vector<char>(size_t{MAXRUN} * BLOCKDEV_BLOCKSIZE);
    uint32_t first_ = 0, count_ = 0;
    Status failed_;
};

} // namespace ochre
