// One bit for every 32-bit number (a block or an inode), kept in pages that are allocated
// when a bit in them is first set, so that memory follows the blocks a run touches rather
// than the size of the volume: a small tree on the largest volume costs a few pages.
#pragma once

#include "utils.h"

#include <bit>
#include <cstdint>
#include <cstring>

struct PagedBits {
    static constexpr unsigned PAGESHIFT = 18; // bits per page: 32 KiB of bits
    static constexpr uint64_t PAGEBITS = uint64_t{1} << PAGESHIFT;
    static constexpr uint64_t PAGEWORDS = PAGEBITS / 64;
    static constexpr uint64_t NPAGES = (uint64_t{1} << 32) / PAGEBITS;

    DomallocPtr<uint64_t *> pages; // NPAGES slots, null where no bit is set
    DomallocPtr<uint32_t *> ranks; // after buildrank: set bits below each word of a page
    uint64_t count = 0;            // bits set

    PagedBits() = default;
    PagedBits(const PagedBits &) = delete;
    PagedBits &operator=(const PagedBits &) = delete;
    ~PagedBits() { reset(); }

    bool test(uint32_t n) const {
        if (!pages) {
            return false;
        }
        const uint64_t *p = pages[n >> PAGESHIFT];
        return p != nullptr && ((p[(n % PAGEBITS) / 64] >> (n % 64)) & 1) != 0;
    }

    void set(uint32_t n) {
        if (!pages) {
            pages = zeroed<uint64_t *>(NPAGES);
        }
        uint64_t *&p = pages[n >> PAGESHIFT];
        if (p == nullptr) {
            p = zeroed<uint64_t>(PAGEWORDS).release();
        }
        uint64_t &word = p[(n % PAGEBITS) / 64];
        uint64_t mask = uint64_t{1} << (n % 64);
        count += (word & mask) == 0;
        word |= mask;
    }

    // Calls f(n) for every bit set, in ascending order.
    template <typename F>
    void each(F f) const {
        for (uint64_t pi = 0; pages && pi < NPAGES; pi++) {
            const uint64_t *p = pages[pi];
            for (uint64_t w = 0; p != nullptr && w < PAGEWORDS; w++) {
                for (uint64_t bits = p[w]; bits != 0; bits &= bits - 1) {
                    f(static_cast<uint32_t>(pi * PAGEBITS + w * 64 +
                                            static_cast<uint64_t>(std::countr_zero(bits))));
                }
            }
        }
    }

    // Prepares rank(); bits set afterwards are not counted by it.
    void buildrank() {
        releaseranks();
        if (!pages) {
            return;
        }
        ranks = zeroed<uint32_t *>(NPAGES);
        uint32_t below = 0;
        for (uint64_t pi = 0; pi < NPAGES; pi++) {
            if (const uint64_t *p = pages[pi]) {
                uint32_t *r = zeroed<uint32_t>(PAGEWORDS).release();
                for (uint64_t w = 0; w < PAGEWORDS; w++) {
                    r[w] = below;
                    below += static_cast<uint32_t>(std::popcount(p[w]));
                }
                ranks[pi] = r;
            }
        }
    }

    // The number of bits set below n; n's own bit must be set and buildrank() done since.
    uint32_t rank(uint32_t n) const {
        const uint64_t *p = pages[n >> PAGESHIFT];
        uint64_t below = p[(n % PAGEBITS) / 64] & ((uint64_t{1} << (n % 64)) - 1);
        return ranks[n >> PAGESHIFT][(n % PAGEBITS) / 64] +
               static_cast<uint32_t>(std::popcount(below));
    }

    void reset() {
        releaseranks();
        for (uint64_t pi = 0; pages && pi < NPAGES; pi++) {
            free(pages[pi]);
        }
        pages.reset();
        count = 0;
    }

  private:
    template <typename T>
    static DomallocPtr<T> zeroed(uint64_t n) {
        DomallocPtr<T> a = domalloc_array<T>(n);
        memset(a.get(), 0, n * sizeof(T));
        return a;
    }

    void releaseranks() {
        for (uint64_t pi = 0; ranks && pi < NPAGES; pi++) {
            free(ranks[pi]);
        }
        ranks.reset();
    }
};
