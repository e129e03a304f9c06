// The benchmarks' volumes, built by the test kit's builder.
#pragma once

#include "testkit.h"

#include <cstdint>
#include <string>

namespace bench {

// files regular files of one data block each, 1000 to a directory under the root; spare
// free blocks after them.
kit::Layout buildfiles(const std::string &path, uint32_t files, uint32_t spare = 0);

} // namespace bench
