// Test-only fault layer: traces transfers and injects failures and crashes on request.
#include "blockdev_faults.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace ochre {

namespace {

// A zero count means that fault is off: FaultDev raises its counters before comparing, so they
// start at 1 and cannot match it. Copies share the trace pointer, so just one holder may close it.
struct FaultPlan {
    FILE *trace = nullptr;
    uint64_t failread = 0, failwrite = 0, crashwrite = 0;
};

Status envcount(const char *text, uint64_t *out) {
    char *end = nullptr;
    errno = 0;
    // Needed before strtoull, which skips leading blanks and accepts a sign, so "-1" would parse
    // as a huge count. Empty text stops here too.
    if (*text < '0' || *text > '9') {
        return {EINVAL, std::string("bad fault count '") + text + "'"};
    }
    unsigned long long v = strtoull(text, &end, 10);
    // "3x" leaves end at the x, an overflow sets errno, and 0 is refused because it would switch
    // the fault off.
    if (end == text || *end != '\0' || v == 0 || errno != 0) {
        return {EINVAL, std::string("bad fault count '") + text + "'"};
    }
    *out = v;
    return {};
}

Status readsettings(FaultPlan *plan) {
    if (const char *f = getenv("OCHRE_DISK_FAIL")) {
        if (strncmp(f, "read:", 5) == 0) {
            return envcount(f + 5, &plan->failread);
        }
        if (strncmp(f, "write:", 6) == 0) {
            return envcount(f + 6, &plan->failwrite);
        }
        return {EINVAL, std::string("bad OCHRE_DISK_FAIL '") + f + "'"};
    }
    return {};
}

Status readplan(FaultPlan *plan) {
    if (const char *t = getenv("OCHRE_DISK_TRACE")) {
        plan->trace = fopen(t, "ae");
        if (plan->trace == nullptr) {
            int e = errno;
            return {e, std::string(t) + ": " + strerror(e)};
        }
        // Each line leaves the process at its newline, so the trace survives a SIGKILL, which
        // flushes no stdio buffers.
        setvbuf(plan->trace, nullptr, _IOLBF, 0);
    }
    Status st = readsettings(plan);
    if (st.ok()) {
        if (const char *c = getenv("OCHRE_DISK_CRASH")) {
            st = envcount(c, &plan->crashwrite);
        }
    }
    // No FaultDev will be built to own the trace after a failure, so it is closed here.
    if (!st.ok() && plan->trace != nullptr) {
        fclose(plan->trace);
        plan->trace = nullptr;
    }
    return st;
}

class FaultDev final : public BlockDev {
  public:
    FaultDev(std::unique_ptr<BlockDev> lower, FaultPlan plan)
        : lower_(std::move(lower)), plan_(plan) {}
    ~FaultDev() override {
        if (plan_.trace != nullptr) {
            fclose(plan_.trace);
        }
    }

    const std::string &path() const override { return lower_->path(); }
    uint32_t blocks() const override { return lower_->blocks(); }
    uint64_t imageblocks() const override { return lower_->imageblocks(); }
    bool writable() const override { return lower_->writable(); }

    Status read(uint32_t block, void *buf, uint32_t offset, uint32_t len) override {
        // Subtracting avoids the wrap that offset + len could have: at offset 500, a len of 13
        // exceeds the 12 bytes left. Such a read goes down uncounted and untraced.
        if (offset <= BLOCKDEV_BLOCKSIZE && len <= BLOCKDEV_BLOCKSIZE - offset) {
            ++nreads_;
            if (plan_.trace != nullptr) {
                fprintf(plan_.trace, "R %u\n", block);
            }
            // With read:2 the second read fails without reaching the lower device; the third goes
            // through, as the counter has moved on.
            if (nreads_ == plan_.failread) {
                return injected(block, "read");
            }
        }
        return lower_->read(block, buf, offset, len);
    }

    // The inherited writerun calls this once per block, so a run of 8 blocks counts as 8 writes.
    Status write(uint32_t block, const void *buf) override {
        ++nwrites_;
        if (plan_.trace != nullptr) {
            fprintf(plan_.trace, "W %u\n", block);
        }
        if (nwrites_ == plan_.failwrite) {
            return injected(block, "write");
        }
        Status st = lower_->write(block, buf);
        // If the k-th write fails, no crash follows, since later counts no longer match.
        if (st.ok() && nwrites_ == plan_.crashwrite) {
            kill(getpid(), SIGKILL);
        }
        return st;
    }

    void prefetch(uint32_t block) override { lower_->prefetch(block); }
    Status flush() override { return lower_->flush(); }
    Status close() override { return lower_->close(); }

  private:
    Status injected(uint32_t block, const char *op) {
        return {EIO, lower_->path() + ": block " + std::to_string(block) + ": " + op +
                         " failed: " + strerror(EIO)};
    }

    std::unique_ptr<BlockDev> lower_;
    FaultPlan plan_;
    uint64_t nreads_ = 0, nwrites_ = 0;
};

} // namespace

// The settings are read in full before *dev is moved, so an error leaves it untouched. With no
// variable set, the wrapper still goes on and passes calls through.
Status blockdev_wrapfaults(std::unique_ptr<BlockDev> *dev) {
    FaultPlan plan;
    Status st = readplan(&plan);
    if (!st.ok()) {
        return st;
    }
    *dev = std::make_unique<FaultDev>(std::move(*dev), plan);
    return {};
}

} // namespace ochre
