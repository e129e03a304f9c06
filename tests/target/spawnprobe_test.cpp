// spawnprobe through the stand-in, in a working directory of its own: with testbin/printf
// present it announces the stand-in's process identifier and becomes that program, which
// sees an empty argument vector; without it, the one line and status 1.

#include <filesystem>
#include <string>
#include <sys/stat.h>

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
    // No testbin/printf at all, one that is not a target executable, a FIFO (which must
    // not be opened), and the right program without permission to execute it.
    enum Kind { Missing, Script, Fifo, Readable, NoAccess };
    for (Kind kind : {Missing, Script, Fifo, Readable, NoAccess}) {
        rttest::TempDir dir;
        const std::string path = dir.path() + "/testbin/printf";
        if (kind != Missing) {
            fs::create_directory(dir.path() + "/testbin");
        }
        if (kind == Script) {
            rttest::write_file(path, {'#', '!', '/', 'b', 'i', 'n', '\n'});
        } else if (kind == Fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0755), 0);
        } else if (kind == Readable || kind == NoAccess) {
            fs::copy_file(target_program("printargs"), path);
            fs::permissions(path, kind == Readable
                                      ? fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read
                                      : fs::perms::none);
        }
        rttest::Run r =
            rttest::run(rttest::RunRequest{{target_program("spawnprobe")}, dir.path(), {}});
        EXPECT_EQ(r.out, "Test execv " + std::to_string(r.pid) + "\n") << "kind " << kind;
        EXPECT_EQ(r.err, "") << "kind " << kind;
        EXPECT_EQ(r.status, 1) << "kind " << kind;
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
