// Replays every kept fuzzing input (the inputs that once crashed or hung the checker, and a
// reduced campaign corpus) through the checker of this build, plain or sanitized. On any
// image the checker must end by itself with a status from 0 to 3, without a signal, a
// failed invariant or a sanitizer report, and within a memory bound that the small kept
// volumes are far below; and so must a second run on what the first left.
//
// OCHRE_FUZZ_KEPT names the folder of kept inputs; its subfolders are replayed too.
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr unsigned GROUPS = 8;

// Every kept image has at most a few hundred blocks; the checker's maps for them take
// kilobytes, and even a sanitized run stays far below this.
constexpr long PEAK_KIB = 128 * 1024;

std::vector<fs::path> keptinputs() {
    const char *dir = getenv("OCHRE_FUZZ_KEPT");
    if (dir == nullptr || *dir == '\0') {
        throw std::runtime_error("OCHRE_FUZZ_KEPT is not set: it must name the kept inputs");
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file() && e.path().filename().string().front() != '.' &&
            e.path().extension() != ".md") {
            files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The first line of a report that no run may give, whatever the image, or "". Names from
// the volume appear inside the checker's own lines, so only whole lines are judged: a name
// cannot pass for a report.
std::string faultreport(const std::string &err) {
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        bool own = line.starts_with("ochreck: ");
        if (line.starts_with("ochreck: internal error:") ||
            (line.starts_with("==") && line.find("Sanitizer") != std::string::npos) ||
            (!own && line.find(": runtime error:") != std::string::npos)) {
            return line;
        }
    }
    return "";
}

::testing::AssertionResult EndedSoundly(const kit::RunResult &r) {
    if (r.timed_out) {
        return ::testing::AssertionFailure() << "hung:\n" << r.describe();
    }
    if (r.output_cut) {
        return ::testing::AssertionFailure() << "endless output:\n" << r.describe();
    }
    if (!r.exited) {
        return ::testing::AssertionFailure() << "killed by a signal:\n" << r.describe();
    }
    if (r.status < 0 || r.status > 3) {
        return ::testing::AssertionFailure() << "status outside 0..3:\n" << r.describe();
    }
    if (std::string report = faultreport(r.err); !report.empty()) {
        return ::testing::AssertionFailure() << report << "\n" << r.describe();
    }
    // The largest of all children so far; every earlier run stayed below the bound, so a
    // peak above it is this run's.
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    if (ru.ru_maxrss > PEAK_KIB) {
        return ::testing::AssertionFailure() << "peak memory " << ru.ru_maxrss << " KiB:\n"
                                             << r.describe();
    }
    return ::testing::AssertionSuccess();
}

TEST(KeptFolder, HoldsInputs) {
    // A replay that finds nothing to replay would pass without testing anything.
    EXPECT_GE(keptinputs().size(), 10u);
}

class KeptInputs : public ::testing::TestWithParam<unsigned> {};

TEST_P(KeptInputs, CheckerEndsSoundlyTwice) {
    std::vector<fs::path> files = keptinputs();
    kit::TempDir tmp("ochre-fuzz");
    kit::RunOptions opt;
    opt.timeout = std::chrono::milliseconds(20000);
    opt.output_limit = 16u << 20;
    for (size_t i = GetParam(); i < files.size(); i += GROUPS) {
        SCOPED_TRACE(files[i].string());
        // The checker repairs in place: each run works on a private copy.
        std::string image = tmp.file("image");
        fs::copy_file(files[i], image, fs::copy_options::overwrite_existing);
        kit::RunResult first = kit::run_checker(image, opt);
        ASSERT_TRUE(EndedSoundly(first));
        kit::RunResult second = kit::run_checker(image, opt);
        ASSERT_TRUE(EndedSoundly(second)) << "first run:\n" << first.describe();
    }
}

// Groups, so that CTest spreads the inputs over the cores.
INSTANTIATE_TEST_SUITE_P(Groups, KeptInputs, ::testing::Range(0u, GROUPS));

} // namespace
