#include "benchvolumes.h"

namespace bench {

kit::Layout buildfiles(const std::string &path, uint32_t files, uint32_t spare) {
    kit::VolumeBuilder b("bench");
    constexpr uint32_t perdir = 1000;
    kit::VolumeBuilder::Node dir = b.root();
    for (uint32_t i = 0; i < files; i++) {
        if (i % perdir == 0) {
            dir = b.mkdir(b.root(), "d" + std::to_string(i / perdir));
        }
        b.mkfile(dir, "f" + std::to_string(i % perdir), 512, 0x5A);
    }
    b.extra_free(spare);
    return b.build(path);
}

} // namespace bench
