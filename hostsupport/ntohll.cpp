/*
 * Reverses the eight bytes on little-endian hosts; elsewhere returns x unchanged.
 */
#include "hostsupport.h"

#include <bit>

uint64_t ntohll(uint64_t x) {
    if constexpr (std::endian::native == std::endian::little) {
        return __builtin_bswap64(x);
    } else {
        return x;
    }
}
