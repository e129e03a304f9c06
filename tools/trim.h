// Giving a volume's free blocks back to the host: holes in an image file, a discard on a
// block device.
#pragma once

#include "blockdev.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace ochre {

// Releases the blocks of each run (first, count) of the image or device at path, which the
// caller holds open and locked: an image file gets a hole over them (its length stays), a
// block device a discard. Blocks released read as zeros from a file, as anything from a
// device. EOPNOTSUPP when the host's file system or device cannot do it.
Status trim_runs(const char *path, const std::vector<std::pair<uint32_t, uint32_t>> &runs);

} // namespace ochre
