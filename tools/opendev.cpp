#include "opendev.h"

#ifdef OCHRE_TOOLS_FAULTS
#include "blockdev_faults.h"
#endif

namespace ochre {

namespace {

DevStatus wrapped(DevStatus st, std::unique_ptr<BlockDev> *out) {
#ifdef OCHRE_TOOLS_FAULTS
    if (st.ok()) {
        st = blockdev_faults_wrap(out);
    }
#else
    (void)out;
#endif
    return st;
}

} // namespace

DevStatus tools_opendev(const char *path, DevAccess access, std::unique_ptr<BlockDev> *out) {
    return wrapped(blockdev_open(path, access, out), out);
}

DevStatus tools_openformat(const char *path, bool create, uint64_t bytes,
                           std::unique_ptr<BlockDev> *out) {
    return wrapped(blockdev_openformat(path, create, bytes, out), out);
}

} // namespace ochre
