// Benchmark of the check before a change: on volumes of 10,000, 100,000 and 1,000,000 files,
// times `ochrefs mkdir` as users run it (the check first) and with --force (the command
// alone), their runs taking turns, and reports medians, what the check adds, and peak memory
// (the check's child included).
//
// Usage: writebench OCHREFS [--runs N] [--sizes A,B,...] [--dir D]
#include "benchvolumes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bench::parselist;
using bench::runprogram;
using bench::Sample;

Sample median(std::vector<Sample> v) {
    std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.seconds < b.seconds; });
    Sample m = v[v.size() / 2];
    for (auto &s : v) {
        m.maxrss_kib = std::max(m.maxrss_kib, s.maxrss_kib);
        if (s.status != 0) {
            m.status = s.status;
        }
    }
    return m;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: writebench OCHREFS [--runs N] [--sizes A,B,...] [--dir D]\n");
        return 2;
    }
    std::string ochrefs = argv[1];
    int runs = 5;
    std::vector<uint32_t> sizes{10000, 100000, 1000000};
    std::string dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--runs") == 0) {
            runs = std::max(1, atoi(argv[i + 1]));
        } else if (strcmp(argv[i], "--sizes") == 0) {
            sizes = parselist(argv[i + 1]);
        } else if (strcmp(argv[i], "--dir") == 0) {
            dir = argv[i + 1];
        }
    }
    std::string image = dir + "/writebench.img";

    printf("%9s %8s | %10s %10s %10s %7s | %9s %9s %6s\n", "files", "blocks", "checked s",
           "--force s", "check s", "ratio", "peak MiB", "forced", "status");
    for (uint32_t files : sizes) {
        kit::Layout lay = bench::buildfiles(image, files, 1000);
        int made = 0;
        auto mkdir = [&](bool force) {
            std::vector<std::string> args{ochrefs, "mkdir", image, "n" + std::to_string(made++)};
            if (force) {
                args.insert(args.begin() + 1, "--force");
            }
            return runprogram(args);
        };
        // One unmeasured run of each, so every measured run starts from a warm page cache.
        mkdir(false);
        mkdir(true);
        std::vector<Sample> checked, forced;
        for (int i = 0; i < runs; i++) {
            checked.push_back(mkdir(false));
            forced.push_back(mkdir(true));
        }
        Sample c = median(checked), f = median(forced);
        printf("%9u %8u | %10.4f %10.4f %10.4f %7.1f | %9.1f %9.1f %6d\n", files, lay.nblocks,
               c.seconds, f.seconds, c.seconds - f.seconds, c.seconds / f.seconds,
               c.maxrss_kib / 1024.0, f.maxrss_kib / 1024.0, std::max(c.status, f.status));
        fflush(stdout);
    }
    unlink(image.c_str());
    return 0;
}
