// The checker at the edges of what a volume can ask of it: a very deep tree, a directory of
// the largest size, and a volume whose maps do not fit in the memory it may use.
#include "testkit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kit::Image;
using kit::VolumeBuilder;

TEST(Limits, ChainOfOneHundredThousandDirectoriesChecksClean) {
    kit::TempDir tmp;
    std::string path = tmp.file("chain.img");
    VolumeBuilder b = kit::dir_chain(100000);
    kit::Layout lay = b.build(path);
    kit::RunOptions opt;
    opt.timeout = std::chrono::milliseconds(240000);
    kit::RunResult r = kit::run_checker(path, opt);
    EXPECT_TRUE(kit::RanClean(r, lay.summary())) << r.describe();
}

TEST(Limits, ChainWithADamagedBottomIsRepairedAtTheBottom) {
    kit::TempDir tmp;
    std::string path = tmp.file("chain.img");
    VolumeBuilder b = kit::dir_chain(20000);
    kit::Layout lay = b.build(path);
    std::string down;
    for (int i = 0; i < 20000; i++) {
        down += "/d";
    }
    {
        Image img = Image::open(path);
        img.set_inode_linkcount(img.ino(down.substr(1)), 7);
    }
    kit::RunOptions opt;
    opt.timeout = std::chrono::milliseconds(240000);
    kit::RunResult r = kit::run_checker(path, opt);
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.status, 1);
    // The path of the deepest directory names every level on the way down.
    std::string expected =
        "ochreck: Directory chain:" + down + ": Link count 7 should be 2 (fixed)\n";
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err.substr(0, 300);
    kit::RunResult again = kit::run_checker(path, opt);
    EXPECT_TRUE(kit::RanClean(again, lay.summary())) << again.describe();
}

#ifndef OCHRE_SANITIZED
// Address-space limits and the sanitizers' shadow memory do not mix, so this one runs in the
// plain build only.
TEST(Limits, MapsLargerThanMemoryEndWithOutOfMemory) {
    kit::TempDir tmp;
    std::string path = tmp.file("vast.img");
    VolumeBuilder b;
    b.file("a", 10);
    b.build(path);
    constexpr uint32_t blocks = 4294963200u;
    if (truncate(path.c_str(), static_cast<off_t>(blocks) * 512) != 0) {
        GTEST_SKIP() << "this file system cannot hold a sparse 2 TiB image: " << strerror(errno);
    }
    {
        Image img = Image::open(path);
        img.set_sb_nblocks(blocks);
    }
    // Both block-usage maps take 512 MiB each at this size.
    kit::RunResult r = kit::run_program(
        "/bin/sh", {"-c", "ulimit -v 700000; exec \"$0\" \"$1\"", kit::checker_path(), path});
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "ochreck: Out of memory\n");
    EXPECT_EQ(r.out, "") << "it stops before Phase 1";
}
#endif

// One checker run whose standard error is read as it comes, line by line, and counted
// rather than kept: a huge sparse directory makes millions of warnings.
struct Measured {
    int status = -1;
    long maxrss_kib = 0;
    uint64_t warnings = 0;
    uint64_t others = 0;
    std::string last; // the last line that is not a warning
};

Measured measure(const std::string &image) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        dup2(fds[1], 2);
        close(fds[0]);
        execl(kit::checker_path().c_str(), "ochreck", image.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    Measured m;
    FILE *err = fdopen(fds[0], "r");
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, err)) > 0) {
        std::string text(line, static_cast<size_t>(n));
        if (text == "ochreck: Warning: sparse directory found\n") {
            m.warnings++;
        } else {
            m.others++;
            m.last = text;
        }
    }
    free(line);
    fclose(err);
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    m.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    m.maxrss_kib = ru.ru_maxrss;
    return m;
}

TEST(Limits, DirectoryOfTheLargestSizeChecksToTheEnd) {
    kit::TempDir tmp;
    std::string path = tmp.file("huge.img");
    VolumeBuilder b;
    auto d = b.mkdir(b.root(), "huge");
    b.mkfile(d, "a", 10);
    kit::Layout lay = b.build(path);
    {
        Image img = Image::open(path);
        img.set_inode_size(lay.ino(d), 4294967232u);
    }
    Measured m = measure(path);
    EXPECT_EQ(m.status, 0);
    // 67,108,863 entries fill 8,388,608 blocks; all but the first are holes, warned about
    // once per read, and each of the two phases reads the directory once.
    EXPECT_EQ(m.warnings, 2u * 8388607u);
    EXPECT_EQ(m.others, 1u);
    EXPECT_EQ(m.last, "ochreck: " + lay.summary() + "\n");
    RecordProperty("peak_kib", static_cast<int>(m.maxrss_kib));
}

TEST(Limits, TenDeepMillionEntryDirectoriesStayInBoundedMemory) {
    kit::TempDir tmp;
    std::string path = tmp.file("deepwide.img");
    VolumeBuilder b = kit::dir_chain(10);
    kit::Layout lay = b.build(path);
    {
        Image img = Image::open(path);
        std::string down;
        for (int i = 0; i < 10; i++) {
            down += i == 0 ? "d" : "/d";
            img.set_inode_size(img.ino(down), 67108864u);
        }
    }
    Measured m = measure(path);
    EXPECT_EQ(m.status, 0);
#ifndef OCHRE_SANITIZED
    // Entries past the addressable blocks are never stored: a million of them per level
    // would otherwise take 64 MiB each.
    EXPECT_LT(m.maxrss_kib, 256 * 1024) << "peak " << m.maxrss_kib << " KiB";
#endif
    RecordProperty("peak_kib", static_cast<int>(m.maxrss_kib));
    EXPECT_EQ(m.warnings, 2u * 10u * (67108864u / 512u - 1u));
    EXPECT_EQ(m.last, "ochreck: " + lay.summary() + "\n");
}

} // namespace
