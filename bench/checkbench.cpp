// Benchmark of the checker: builds volumes of 10,000, 100,000 and 1,000,000 files (and two
// deep chains of directories), then times, side by side and over several runs,
//   - the whole check (the real ochreck program),
//   - Phase 1 alone (the checker's modules run in this process),
//   - a program that reads every metadata block of the same volume once,
// and reports medians, the growth from one size to the next, and peak memory; then the peak
// memory of a check at the largest block count the format allows.
//
// Usage: checkbench OCHRECK READONCE [--runs N] [--sizes A,B,...] [--depths A,B,...] [--dir D]
//                   [--against OTHER]
// --against times a second checker program (an earlier build) on the same volumes, its runs
// taking turns with the first one's, so that both face the same load on the machine.
#include "benchvolumes.h"
#include "freemap.h"
#include "hostsupport.h"
#include "main.h"
#include "ochre.h"
#include "pass1.h"
#include "report.h"
#include "sb.h"
#include "testkit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bench::now;
using bench::parselist;
using bench::Sample;

Sample runprogram(const std::string &program, const std::string &image) {
    return bench::runprogram({program, image});
}

// Phase 1 alone, in this process: every module is reset first, as a check starts. Its
// reports (none on a consistent volume) are discarded.
Sample runphase1(const std::string &image) {
    fflush(stderr);
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    ochreck_reset();
    opendisk(image.c_str());
    ochre_setup();
    sb_load();
    sb_check();
    freemap_setup();
    double t0 = now();
    pass1();
    double t = now() - t0;
    int status = report_worst();
    closedisk();
    ochreck_reset();
    dup2(saved, 2);
    close(saved);
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return {t, ru.ru_maxrss, status};
}

template <typename F>
Sample median(int runs, F f) {
    std::vector<Sample> v;
    for (int i = 0; i < runs; i++) {
        v.push_back(f());
    }
    std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.seconds < b.seconds; });
    Sample m = v[v.size() / 2];
    for (auto &s : v) {
        m.maxrss_kib = std::max(m.maxrss_kib, s.maxrss_kib);
        if (s.status != v[0].status) {
            m.status = -1;
        }
    }
    return m;
}

kit::Layout buildchain(const std::string &path, uint32_t depth) {
    kit::VolumeBuilder b("chain");
    kit::VolumeBuilder::Node dir = b.root();
    for (uint32_t i = 0; i < depth; i++) {
        dir = b.mkdir(dir, "d");
    }
    return b.build(path);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: checkbench OCHRECK READONCE [--runs N] [--sizes A,B,...] "
                        "[--depths A,B,...] [--dir D] [--against OTHER]\n");
        return 2;
    }
    std::string ochreck = argv[1];
    std::string readonce = argv[2];
    int runs = 5;
    std::string against;
    std::vector<uint32_t> sizes{10000, 100000, 1000000};
    std::vector<uint32_t> depths{50000, 100000};
    std::string dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    for (int i = 3; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--runs") == 0) {
            runs = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--sizes") == 0) {
            sizes = parselist(argv[i + 1]);
        } else if (strcmp(argv[i], "--depths") == 0) {
            depths = parselist(argv[i + 1]);
        } else if (strcmp(argv[i], "--dir") == 0) {
            dir = argv[i + 1];
        } else if (strcmp(argv[i], "--against") == 0) {
            against = argv[i + 1];
        }
    }
    std::string image = dir + "/checkbench.img";

    printf("%9s %8s | %9s %7s | %9s %9s %9s %6s | %9s %8s\n", "files", "blocks", "phase1 s",
           "us/file", "check s", "readonce", "ratio", "x10", "peak MiB", "status");
    double previous = 0;
    for (uint32_t files : sizes) {
        kit::Layout lay = bench::buildfiles(image, files);
        // One unmeasured run of each, so every measured run starts from a warm page cache.
        runprogram(readonce, image);
        runprogram(ochreck, image);
        Sample p1 = median(runs, [&] { return runphase1(image); });
        // With a second checker, its runs take turns with the first one's.
        std::vector<Sample> others;
        Sample check = median(runs, [&] {
            if (!against.empty()) {
                others.push_back(runprogram(against, image));
            }
            return runprogram(ochreck, image);
        });
        Sample base = median(runs, [&] { return runprogram(readonce, image); });
        double growth = previous > 0 ? check.seconds / previous : 0;
        printf("%9u %8u | %9.4f %7.3f | %9.4f %9.4f %9.2f %6.2f | %9.1f %8d\n", files, lay.nblocks,
               p1.seconds, p1.seconds / files * 1e6, check.seconds, base.seconds,
               check.seconds / base.seconds, growth, check.maxrss_kib / 1024.0, check.status);
        if (!others.empty()) {
            Sample other = median(runs, [&, i = size_t{0}]() mutable { return others[i++]; });
            printf("%9s %8s | %9s %7s | %9.4f %9s %9.2f %6s | %9.1f %8d  (%s)\n", "", "", "", "",
                   other.seconds, "", other.seconds / base.seconds, "", other.maxrss_kib / 1024.0,
                   other.status, against.c_str());
        }
        fflush(stdout);
        previous = check.seconds;
    }
    printf("\n%9s %8s | %9s %9s\n", "depth", "blocks", "check s", "peak MiB");
    for (uint32_t depth : depths) {
        kit::Layout lay = buildchain(image, depth);
        Sample check = median(runs, [&] { return runprogram(ochreck, image); });
        printf("%9u %8u | %9.4f %9.1f (status %d)\n", depth, lay.nblocks, check.seconds,
               check.maxrss_kib / 1024.0, check.status);
        fflush(stdout);
    }
    // Memory at the largest block count the format allows: a small tree on a sparse image of
    // 2 TiB, checked once clean and once with a superblock repair (which writes block 0).
    printf("\n%12s %-22s | %9s %9s %8s\n", "blocks", "volume", "check s", "peak MiB", "status");
    for (bool repair : {false, true}) {
        kit::VolumeBuilder b("largest");
        b.file("a/b", 5000, 0x5A);
        b.total_blocks(OCHRE_MAXBLOCKS);
        b.build(image);
        if (repair) {
            kit::Image::open(image).set_sb_reserved(9, 1);
        }
        Sample check = runprogram(ochreck, image);
        printf("%12u %-22s | %9.4f %9.1f %8d\n", OCHRE_MAXBLOCKS,
               repair ? "one superblock repair" : "clean", check.seconds, check.maxrss_kib / 1024.0,
               check.status);
        fflush(stdout);
    }
    unlink(image.c_str());
    return 0;
}
