// What the benchmarks share: their volumes, built by the test kit's builder, and the timing
// of a whole program run.
#pragma once

#include "testkit.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// files regular files of one data block each, 1000 to a directory under the root; spare
// free blocks after them.
kit::Layout buildfiles(const std::string &path, uint32_t files, uint32_t spare = 0);

struct Sample {
    double seconds;
    long maxrss_kib; // of the program and the children it waited for
    int status;      // exit status, or 128 plus the signal
};

// Seconds on a steady clock.
double now();
// Runs args[0] with args as its argument vector and its output discarded.
Sample runprogram(const std::vector<std::string> &args);
// "A,B,C" as numbers.
std::vector<uint32_t> parselist(const char *text);

} // namespace bench
