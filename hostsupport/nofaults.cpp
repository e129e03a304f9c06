// The product's device layers: none. hostsupport_faults links blockdev_faults.cpp instead.
#include "blockdev.h"

namespace ochre {

Status blockdev_wrapfaults(std::unique_ptr<BlockDev> *) {
    return {};
}

} // namespace ochre
