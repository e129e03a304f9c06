// Big-endian encoding of the volume's integers, written apart from the checker's codecs so that
// a test built with this kit can catch a fault in those codecs.
#pragma once

#include <cstdint>

namespace kit {

inline uint16_t get_be16(const uint8_t *p) {
    return static_cast<uint16_t>((unsigned{p[0]} << 8) | unsigned{p[1]});
}

inline uint32_t get_be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

} // namespace kit
