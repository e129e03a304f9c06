// Benchmark of the orphan finder: a small tree on a sparse image of the largest block count
// the format allows (2 TiB), with N subtrees cut off from the root, then the wall time and
// peak memory of `ochrefs orphans`, `ochrefs rescue` and `fsck.ochre -n` on it. Each orphan
// is a directory holding a file and a subdirectory with another file.
//
// Usage: orphanbench OCHREFS FSCK [--orphans N] [--dir D]
#include "benchvolumes.h"
#include "testkit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs a program with its output discarded; prints its wall time, peak memory and status.
void timed(const char *what, const std::vector<std::string> &args) {
    bench::Sample s = bench::runprogram(args);
    printf("%-22s %9.3f s %9.1f MiB  status %d\n", what, s.seconds, s.maxrss_kib / 1024.0,
           s.status);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: orphanbench OCHREFS FSCK [--orphans N] [--dir D]\n");
        return 2;
    }
    std::string ochrefs = argv[1];
    std::string fsck = argv[2];
    uint32_t orphans = 50;
    std::string dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    for (int i = 3; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--orphans") == 0) {
            orphans = static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 10));
        } else if (strcmp(argv[i], "--dir") == 0) {
            dir = argv[i + 1];
        }
    }
    std::string image = dir + "/orphanbench.img";
    std::string saved = dir + "/orphanbench.saved";

    kit::VolumeBuilder b("orphans");
    b.file("kept/a", 5000, 0x11);
    for (uint32_t i = 0; i < orphans; i++) {
        std::string top = "o" + std::to_string(i);
        b.file(top + "/f", 3000, 0x22);
        b.file(top + "/sub/g", 700, 0x33);
    }
    b.total_blocks(OCHRE_MAXBLOCKS);
    b.build(image);
    {
        kit::Image img = kit::Image::open(image);
        for (uint32_t i = 0; i < orphans; i++) {
            uint32_t k = img.path_entry("o" + std::to_string(i));
            img.set_entry_ino(OCHRE_ROOTDIR_INO, k, 0);
            img.set_entry_name(OCHRE_ROOTDIR_INO, k, "");
        }
        img.sync();
    }
    printf("%u blocks, %u orphans\n", OCHRE_MAXBLOCKS, orphans);
    timed("ochrefs orphans", {ochrefs, "orphans", image});
    if (system(("rm -rf '" + saved + "'").c_str()) != 0) {
        fprintf(stderr, "orphanbench: cannot remove %s\n", saved.c_str());
        return 1;
    }
    timed("ochrefs rescue", {ochrefs, "rescue", image, saved});
    timed("fsck.ochre -n", {fsck, "-n", image});
    if (system(("rm -rf '" + saved + "'").c_str()) != 0) {
        fprintf(stderr, "orphanbench: cannot remove %s\n", saved.c_str());
    }
    if (getenv("ORPHANBENCH_KEEP") == nullptr) {
        unlink(image.c_str());
    }
    return 0;
}
