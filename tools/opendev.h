// How the programs open their device: the block device of hostsupport with the layers of
// the build they link (blockdev_wrapfaults: none in the product, the fault layer in the
// test-only builds).
#pragma once

#include "blockdev.h"

#include <memory>

namespace ochre {

Status tools_opendev(const char *path, DevAccess access, std::unique_ptr<BlockDev> *out);
Status tools_openformat(const char *path, bool create, uint64_t bytes,
                        std::unique_ptr<BlockDev> *out);

} // namespace ochre
