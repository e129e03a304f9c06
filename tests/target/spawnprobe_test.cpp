// spawnprobe through the stand-in, in a working directory of its own: with testbin/printf
// present it announces the stand-in's process identifier and becomes that program, which
// sees an empty argument vector; without it, the one line and status 1.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "targetrun_harness.h"

namespace {

namespace fs = std::filesystem;
using rttest::target_program;

TEST(Spawnprobe, BecomesTestbinPrintfWithAnEmptyArgumentVector) {
    rttest::TempDir dir;
    fs::create_directory(dir.path() + "/testbin");
    fs::copy_file(target_program("printargs"), dir.path() + "/testbin/printf");

    // spawnprobe's own arguments must not reach the new program.
    rttest::Run r = rttest::run(
        rttest::RunRequest{{target_program("spawnprobe"), "one", "two"}, dir.path(), {}});
    EXPECT_EQ(r.out, "Test execv " + std::to_string(r.pid) + "\nargc 0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.host_signal, 0);
}

TEST(Spawnprobe, WithoutAProgramToRunPrintsOneLineAndEndsWithStatus1) {
    // No testbin/printf at all, and one that is not a target executable.
    for (bool present : {false, true}) {
        rttest::TempDir dir;
        if (present) {
            fs::create_directory(dir.path() + "/testbin");
            rttest::write_file(dir.path() + "/testbin/printf",
                               {'#', '!', '/', 'b', 'i', 'n', '\n'});
        }
        rttest::Run r =
            rttest::run(rttest::RunRequest{{target_program("spawnprobe")}, dir.path(), {}});
        EXPECT_EQ(r.out, "Test execv " + std::to_string(r.pid) + "\n") << "present " << present;
        EXPECT_EQ(r.err, "") << "present " << present;
        EXPECT_EQ(r.status, 1) << "present " << present;
        EXPECT_EQ(r.host_signal, 0);
    }
}

TEST(Spawnprobe, TheExecutedProgramPrintsTheVectorItIsGiven) {
    // printargs run directly: its output is what the exec test relies on.
    rttest::Run r = rttest::run_args({target_program("printargs"), "a b", ""});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "argc 3\nargv[0] " + target_program("printargs") + "\nargv[1] a b\nargv[2] \n");
}

} // namespace
