// Opening a volume by path: apart from the rest, so that a program or test that brings its
// own device does not link the disk access.
#include "volume.h"

namespace ochre::vol {

Status vol_open(const char *path, Access access, VolumeHandle *out) {
    std::unique_ptr<BlockDev> dev;
    Status st = blockdev_open(
        path, access == Access::ReadOnly ? DevAccess::ReadOnly : DevAccess::ReadWrite, &dev);
    if (!st.ok()) {
        return st;
    }
    return vol_opendev(std::move(dev), out);
}

} // namespace ochre::vol
