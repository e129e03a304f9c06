#include "opendev.h"

#ifdef OCHRE_TOOLS_FAULTS
#include "blockdev_faults.h"
#endif

namespace ochre {

DevStatus tools_opendev(const char *path, DevAccess access, std::unique_ptr<BlockDev> *out) {
    DevStatus st = blockdev_open(path, access, out);
#ifdef OCHRE_TOOLS_FAULTS
    if (st.ok()) {
        st = blockdev_faults_wrap(out);
    }
#endif
    return st;
}

} // namespace ochre
