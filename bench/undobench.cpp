// Benchmark of the undo log: a volume of N one-block files whose bitmap is cleared, repaired
// by `fsck.ochre -y` and by `fsck.ochre -y -z UNDOFILE`, each on a fresh copy of the damaged
// image, the two taking turns; the medians and their ratio. Put --dir on a real disk (not a
// tmpfs): the cost of -z is the cost of making the undo file durable.
//
// Usage: undobench FSCK [--files N] [--runs N] [--dir D]
#include "benchvolumes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void die(const std::string &what) {
    fprintf(stderr, "undobench: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

// Copies from to to and makes the copy durable, so that its writeback does not fall into the
// run that is timed next.
void copyimage(const std::string &from, const std::string &to) {
    int in = open(from.c_str(), O_RDONLY);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) {
        die("cannot open " + from + " or " + to);
    }
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = read(in, buf.data(), buf.size())) > 0) {
        if (write(out, buf.data(), static_cast<size_t>(n)) != n) {
            die("write of " + to);
        }
    }
    if (n < 0 || fsync(out) < 0) {
        die("copy to " + to);
    }
    close(in);
    close(out);
}

// Runs a program with its output discarded: its wall time; a status other than 1 (repaired)
// ends the benchmark.
double timed(const std::vector<std::string> &args) {
    bench::Sample s = bench::runprogram(args);
    if (s.status != 1) {
        fprintf(stderr, "undobench: %s ended with status %d, not 1\n", args[0].c_str(), s.status);
        exit(1);
    }
    return s.seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: undobench FSCK [--files N] [--runs N] [--dir D]\n");
        return 2;
    }
    std::string fsck = argv[1];
    uint32_t files = 1000000;
    int runs = 4;
    std::string dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--files") == 0) {
            files = static_cast<uint32_t>(strtoul(argv[i + 1], nullptr, 10));
        } else if (strcmp(argv[i], "--runs") == 0) {
            runs = std::max(1, atoi(argv[i + 1]));
        } else if (strcmp(argv[i], "--dir") == 0) {
            dir = argv[i + 1];
        }
    }
    std::string damaged = dir + "/undobench-damaged.img";
    std::string image = dir + "/undobench.img";
    std::string undo = dir + "/undobench.undo";

    kit::Layout lay = bench::buildfiles(damaged, files);
    {
        kit::Image img = kit::Image::open(damaged);
        for (uint32_t b = 0; b < lay.bitmap_blocks; b++) {
            img.fill_block(2 + b, 0);
        }
        img.sync();
    }
    printf("%u files, %u blocks, the %u bitmap blocks cleared; %d runs each in %s\n", files,
           lay.nblocks, lay.bitmap_blocks, runs, dir.c_str());
    fflush(stdout);

    std::vector<double> plain, logged;
    for (int r = 0; r < runs; r++) {
        copyimage(damaged, image);
        plain.push_back(timed({fsck, "-y", image}));
        copyimage(damaged, image);
        unlink(undo.c_str());
        logged.push_back(timed({fsck, "-y", "-z", undo, image}));
        printf("run %d: -y %.3f s, -y -z %.3f s\n", r + 1, plain.back(), logged.back());
        fflush(stdout);
    }
    double p = median(plain);
    double l = median(logged);
    printf("median fsck.ochre -y       %8.3f s\n", p);
    printf("median fsck.ochre -y -z    %8.3f s  (%.2fx)\n", l, l / p);
    unlink(undo.c_str());
    unlink(image.c_str());
    unlink(damaged.c_str());
    return 0;
}
