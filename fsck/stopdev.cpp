/*
 * Wraps a block device so that its transfers also watch a flag that a signal handler may set.
 * While the flag is zero, each call goes straight to the device below. Once it is set, the stop
 * handler gets that lower device, and if the handler returns, the caller gets ECANCELED.
 */
#include "stopdev.h"

#include <cerrno>

namespace ochre {

namespace {

class StopDev final : public BlockDev {
  public:
    StopDev(std::unique_ptr<BlockDev> lower, const volatile sig_atomic_t *requested,
            StopHandler onstop)
        : lower_(std::move(lower)), requested_(requested), onstop_(onstop) {}

    const std::string &path() const override { return lower_->path(); }
    uint32_t blocks() const override { return lower_->blocks(); }
    uint64_t imageblocks() const override { return lower_->imageblocks(); }
    bool writable() const override { return lower_->writable(); }
    void prefetch(uint32_t block) override { lower_->prefetch(block); }

    Status read(uint32_t block, void *buf, uint32_t offset, uint32_t len) override {
        if (*requested_ != 0) {
            return stop();
        }
        return lower_->read(block, buf, offset, len);
    }
    // The block goes down before the flag is looked at. A failed write returns its own error even
    // with a stop pending, which the next read, flush or close then finds.
    Status write(uint32_t block, const void *buf) override {
        Status st = lower_->write(block, buf);
        if (st.ok() && *requested_ != 0) {
            return stop();
        }
        return st;
    }
    Status flush() override {
        if (*requested_ != 0) {
            return stop();
        }
        return lower_->flush();
    }
    Status close() override {
        if (*requested_ != 0) {
            return stop();
        }
        return lower_->close();
    }

  private:
    // The handler gets lower_, not this layer: with the flag still set, a flush through this layer
    // would land here again without end.
    Status stop() {
        onstop_(*lower_);
        return {ECANCELED, lower_->path() + ": check stopped on request"};
    }

    std::unique_ptr<BlockDev> lower_;
    // Borrowed, so the flag must outlive this layer.
    const volatile sig_atomic_t *requested_;
    StopHandler onstop_;
};

} // namespace

std::unique_ptr<BlockDev> stopdev_wrap(std::unique_ptr<BlockDev> lower,
                                       const volatile sig_atomic_t *requested, StopHandler onstop) {
    return std::make_unique<StopDev>(std::move(lower), requested, onstop);
}

} // namespace ochre
