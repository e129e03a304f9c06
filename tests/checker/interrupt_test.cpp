// Robustness of a repair against the world around it, on every scenario volume:
// - interruption: the run is killed right after its k-th block write, for every k; the next
//   run must complete, and the one after must be as clean as the second run of an
//   uninterrupted repair;
// - disk faults: the k-th read or write fails, for every k; the checker must stop with the
//   failure's message and status 3 and write nothing after it.
// Plus two checkers started on one image at once.
#include "scenario_table.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using kit::Image;
using kit::RunResult;
using scenario::Scenario;

// Reads past this many in one run are sampled rather than failed one by one.
constexpr size_t MAX_READ_FAULTS = 300;

std::string buildscenario(const Scenario &s, const kit::TempDir &tmp) {
    std::string path = tmp.file("base.img");
    kit::VolumeBuilder b;
    s.make(b);
    kit::Layout lay = b.build(path);
    Image img = Image::open(path);
    s.damage(img, lay);
    img.sync();
    return path;
}

std::string fresh(const kit::TempDir &tmp, const std::string &base, const std::string &name) {
    std::string path = tmp.file(name);
    std::filesystem::copy_file(base, path, std::filesystem::copy_options::overwrite_existing);
    return path;
}

bool healthy(const RunResult &r) {
    return r.exited && !r.timed_out && r.status >= 0 && r.status <= 3 &&
           r.err.find("internal error") == std::string::npos &&
           r.err.find("Sanitizer") == std::string::npos &&
           r.err.find("runtime error") == std::string::npos;
}

class Robustness : public ::testing::TestWithParam<Scenario> {};

TEST_P(Robustness, InterruptedAtEveryWrite) {
    const Scenario &s = GetParam();
    kit::TempDir tmp;
    std::string base = buildscenario(s, tmp);
    std::string whole = fresh(tmp, base, "whole.img");
    RunResult first = kit::run_faulty_checker(whole);
    // Some damage takes more than one run to settle (an entry first placed in a missing
    // block); the runs after an interrupted repair may then be a run ahead.
    std::vector<RunResult> later;
    for (int i = 0; i < 3; i++) {
        later.push_back(kit::run_checker(whole));
        ASSERT_TRUE(healthy(later.back())) << later.back().describe();
        scenario::hideimage(later.back(), whole);
    }
    const RunResult &second = later[0];
    ASSERT_TRUE(healthy(first)) << first.describe();
    size_t writes = first.writes().size();
    for (uint32_t k = 1; k <= writes; k++) {
        SCOPED_TRACE("killed after write " + std::to_string(k) + " of " + std::to_string(writes));
        std::string img = fresh(tmp, base, "cut.img");
        kit::FaultOptions crash;
        crash.crash = k;
        RunResult cut = kit::run_faulty_checker(img, crash);
        ASSERT_FALSE(cut.exited) << cut.describe();
        ASSERT_EQ(cut.signal, SIGKILL) << cut.describe();
        ASSERT_EQ(cut.writes().size(), k);

        RunResult next = kit::run_checker(img);
        ASSERT_TRUE(healthy(next)) << next.describe();
        RunResult after = kit::run_checker(img);
        ASSERT_TRUE(healthy(after)) << after.describe();
        scenario::hideimage(after, img);
        // Exactly what the second run of an uninterrupted repair reports (or a later one).
        bool same = false;
        for (const RunResult &u : later) {
            same = same || (after.status == u.status && after.out == u.out && after.err == u.err);
        }
        EXPECT_TRUE(same) << "after the interrupted repair:\n"
                          << after.describe() << "\nafter an uninterrupted one:\n"
                          << second.describe();
    }
}

TEST_P(Robustness, StopsCleanlyAtEveryFailedTransfer) {
    const Scenario &s = GetParam();
    kit::TempDir tmp;
    std::string base = buildscenario(s, tmp);
    RunResult plain = kit::run_faulty_checker(fresh(tmp, base, "plain.img"));
    ASSERT_TRUE(healthy(plain)) << plain.describe();
    size_t reads = plain.reads().size();
    size_t writes = plain.writes().size();
    std::vector<std::string> faults;
    size_t step = reads > MAX_READ_FAULTS ? reads / MAX_READ_FAULTS + 1 : 1;
    for (size_t k = 1; k <= reads; k += step) {
        faults.push_back("read:" + std::to_string(k));
    }
    for (size_t k = 1; k <= writes; k++) {
        faults.push_back("write:" + std::to_string(k));
    }
    for (const std::string &fault : faults) {
        SCOPED_TRACE(fault);
        std::string img = fresh(tmp, base, "fault.img");
        kit::FaultOptions opt;
        opt.fail = fault;
        RunResult r = kit::run_faulty_checker(img, opt);
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.status, 3) << r.describe();
        // The transfers up to the failing one, in the same order as in the plain run.
        bool isread = fault[0] == 'r';
        size_t nth = std::stoul(fault.substr(fault.find(':') + 1));
        size_t seen = 0, at = 0;
        for (; at < plain.transfers.size(); at++) {
            if ((plain.transfers[at].op == 'R') == isread && ++seen == nth) {
                break;
            }
        }
        ASSERT_LT(at, plain.transfers.size());
        ASSERT_EQ(r.transfers.size(), at + 1) << "nothing may follow the failed transfer\n"
                                              << r.describe();
        uint32_t block = plain.transfers[at].block;
        std::string expected = "ochreck: " + img + ": block " + std::to_string(block) + ": " +
                               (isread ? "read" : "write") + " failed: Input/output error\n";
        ASSERT_GE(r.err.size(), expected.size()) << r.describe();
        EXPECT_EQ(r.err.substr(r.err.size() - expected.size()), expected) << r.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Robustness, ::testing::ValuesIn(scenario::all()),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                             return std::string(info.param.name);
                         });

// A volume slow enough to check that a second program surely starts during the first run:
// directories nested four deep, each claiming a million entries (all but the first block
// holes), and one wrong link count to repair.
kit::Layout slowvolume(const std::string &path) {
    kit::VolumeBuilder b = kit::dir_chain(4);
    b.file("f", 100);
    kit::Layout lay = b.build(path);
    Image img = Image::open(path);
    std::string down;
    for (int i = 0; i < 4; i++) {
        down += i == 0 ? "d" : "/d";
        img.set_inode_size(img.ino(down), 67108864u);
    }
    img.set_inode_linkcount(img.ino("f"), 3);
    img.sync();
    return lay;
}

TEST(TwoCheckers, TheSecondIsRefusedAndTheImageEndsAsOneRunLeavesIt) {
    kit::TempDir tmp;
    std::string image = tmp.file("shared.img");
    slowvolume(image);
    std::string alone = fresh(tmp, image, "alone.img");
    RunResult single = kit::run_checker(alone);
    ASSERT_TRUE(healthy(single)) << single.describe();

    // The first holds the lock from its first read on: start the second once the first's
    // trace shows a read.
    std::string trace = tmp.file("first.trace");
    std::ofstream(trace).close();
    pid_t first = fork();
    if (first == 0) {
        setenv("OCHRE_DISK_TRACE", trace.c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(kit::faulty_checker_path().c_str(), "ochreck", image.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 5000 && std::filesystem::file_size(trace) == 0; i++) {
        usleep(1000);
    }
    RunResult refused = kit::run_checker(image);
    int st = 0;
    waitpid(first, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << "the first checker did not exit";
    EXPECT_EQ(WEXITSTATUS(st), single.status);
    EXPECT_EQ(refused.status, 3) << refused.describe();
    EXPECT_EQ(refused.err, "ochreck: " + image + ": image is in use by another program\n");
    EXPECT_EQ(refused.out, "");

    Image a = Image::open(image);
    Image b = Image::open(alone);
    EXPECT_TRUE(a.snapshot() == b.snapshot()) << "the image differs from what one run leaves";
}

} // namespace
