/*
 * Both functions open a device through blockdev, then hand the same out pointer to
 * blockdev_wrapfaults.
 */
#include "opendev.h"

namespace ochre {

namespace {

Status wrapped(Status st, std::unique_ptr<BlockDev> *out) {
    // A failed open returns its own status, and the wrapping is skipped.
    return st.ok() ? blockdev_wrapfaults(out) : st;
}

} // namespace

Status tools_opendev(const char *path, DevAccess access, std::unique_ptr<BlockDev> *out) {
    return wrapped(blockdev_open(path, access, out), out);
}

Status tools_openformat(const char *path, bool create, uint64_t bytes,
                        std::unique_ptr<BlockDev> *out) {
    return wrapped(blockdev_openformat(path, create, bytes, out), out);
}

} // namespace ochre
