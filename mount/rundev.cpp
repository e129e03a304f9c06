/*
 * Gathers writes of consecutive blocks in run_, which holds blocks first_ to first_ + count_ - 1
 * until drain() passes them down. Reading, flushing and closing drain first.
 */
#include "rundev.h"

#include <cstring>

namespace ochre {

Status RunDev::read(uint32_t block, void *buf, uint32_t offset, uint32_t len) {
    if (Status st = drain(); !st.ok()) {
        return st;
    }
    return lower_->read(block, buf, offset, len);
}

Status RunDev::write(uint32_t block, const void *buf) {
    if (!failed_.ok()) {
        return failed_;
    }
    // With 7 and 8 held, 9 joins the run; 8 again or 10 drains it first.
    if (count_ == 0 || block != first_ + count_ || count_ == MAXRUN) {
        if (Status st = drain(); !st.ok()) {
            return st;
        }
        first_ = block;
    }
    memcpy(run_.data() + size_t{count_} * BLOCKDEV_BLOCKSIZE, buf, BLOCKDEV_BLOCKSIZE);
    count_++;
    return {};
}

Status RunDev::drain() {
    if (count_ == 0) {
        return {};
    }
    Status st = lower_->writerun(first_, count_, run_.data());
    // Reset even on failure: those blocks are dropped, not retried.
    count_ = 0;
    if (!st.ok()) {
        failed_ = st;
    }
    return st;
}

Status RunDev::flush() {
    if (Status st = drain(); !st.ok()) {
        return st;
    }
    return lower_->flush();
}

Status RunDev::close() {
    Status st = drain();
    // Closed even after a failed drain, whose error is the one returned.
    Status cl = lower_->close();
    return st.ok() ? cl : st;
}

} // namespace ochre
