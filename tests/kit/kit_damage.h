// Random damage for checker tests: a small random volume whose metadata gets random bytes
// and structural faults (pointers and entries naming other metadata blocks).
#pragma once

#include <cstdint>
#include <string>

namespace kit {

// Builds the random volume of seed at path and damages it; the same seed always gives the
// same image. Returns what was damaged, " block@offset=value" (a byte) or
// " block@offset:=other" (a 32-bit field naming block other) for each change.
std::string make_random_damaged(const std::string &path, uint32_t seed);

} // namespace kit
