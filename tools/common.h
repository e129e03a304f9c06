// What the programs share beyond opening their device.
#pragma once

#include <cstdint>

namespace ochre {

// Prints "PROG: message" and a newline on standard error.
__attribute__((format(printf, 2, 3))) void tools_say(const char *prog, const char *fmt, ...);

// A block count: a number of blocks, or with bytes a number of bytes with an optional suffix
// K, M or G (binary); false for anything that is not a whole positive number of blocks within
// the format's limit.
bool tools_parsesize(const char *text, bool bytes, uint64_t *blocks);

} // namespace ochre
