// GoogleTest helpers for checker scenarios: build, damage, run, expect the transcript, run
// again, expect a clean run.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit_builder.h"
#include "kit_image.h"
#include "kit_run.h"
#include "kit_tempdir.h"

namespace kit {

// The checker's standard output on every run that gets past the superblock.
inline constexpr std::string_view PHASES = "Phase 1 -- check blocks and sizes\n"
                                           "Phase 2 -- check directory tree\n"
                                           "Phase 3 -- check reference counts\n";

// The verdict lines after the summary, without the program prefix.
inline constexpr std::string_view CAUTION = "Caution - filesystem modified. Run again for luck.";
inline constexpr std::string_view WARNING = "WARNING - unrecoverable errors. Maybe try again?";

// Lines as the checker prints them on standard error: "ochreck: " before each, a newline after.
std::string diag(std::initializer_list<std::string_view> lines);
std::string diag(const std::vector<std::string> &lines);

// The run exited with this status and printed exactly this; on failure both transcripts are
// shown, with the first line that differs.
::testing::AssertionResult Ran(const RunResult &r, int status, std::string_view out,
                               std::string_view err);
// Status 0, the phase headers, a summary line alone on standard error (exactly `summary`,
// without the program prefix, when given) and, on a traced run, no block written.
::testing::AssertionResult RanClean(const RunResult &r, std::string_view summary = {});
// A traced run that wrote exactly these blocks, in this order.
::testing::AssertionResult Wrote(const RunResult &r, const std::vector<uint32_t> &blocks);

// A fixture with a private directory and one image in it.
class CheckerTest : public ::testing::Test {
  protected:
    TempDir tmp;
    Layout layout;

    std::string image_path() const { return tmp.file("volume.img"); }
    // Builds the volume into image_path(), maps it for damage and keeps its layout.
    const Layout &build(const VolumeBuilder &b);
    Image &image();

    // The real checker, or the fault-injecting one, on image_path().
    RunResult check(const RunOptions &opt = {});
    RunResult check_faulty(const FaultOptions &opt = {});

    // Runs the checker twice: the first run must give exactly status, PHASES and err, the
    // second must be clean. A failure names the caller's line (taken with the compiler's
    // builtins, since clang 14 cannot compile std::source_location of this library).
    void expect_repair(int status, std::string_view err, const char *file = __builtin_FILE(),
                       int line = __builtin_LINE());

  private:
    std::optional<Image> img_;
};

} // namespace kit

#define EXPECT_RUN(r, status, out, err) EXPECT_TRUE(::kit::Ran((r), (status), (out), (err)))
#define EXPECT_CLEAN(r) EXPECT_TRUE(::kit::RanClean(r))
#define EXPECT_WROTE(r, ...) EXPECT_TRUE(::kit::Wrote((r), __VA_ARGS__))
