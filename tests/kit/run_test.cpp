// The runner: what a program printed, how it ended, its trace; hangs and floods are stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include "testkit.h"

namespace {

using namespace std::chrono_literals;

// Gives an empty string when the variable is unset, since a std::string must not be built from a
// null pointer.
std::string fakeprog() {
    const char *p = std::getenv("KIT_FAKEPROG");
    return p != nullptr ? p : "";
}

class RunTest : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test tries to run an
    // empty path.
    void SetUp() override {
        if (fakeprog().empty()) {
            GTEST_FAIL() << "KIT_FAKEPROG is not set (CTest sets it)";
        }
    }
};

// The arguments are a script that the fake program carries out in order: "out" and "err" print a
// line on their stream, "exit" sets the status.
TEST_F(RunTest, CapturesBothStreamsAndTheStatus) {
    kit::RunResult r =
        kit::run_program(fakeprog(), {"out", "one", "err", "two", "out", "three", "exit", "3"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "one\nthree\n");
    EXPECT_EQ(r.err, "two\n");
    EXPECT_FALSE(r.traced);

    // Only a merged run shows the order across the two streams: "two" must land between "one" and
    // "three", and err stays empty.
    kit::RunOptions merged;
    merged.merge_output = true;
    r = kit::run_program(fakeprog(), {"out", "one", "err", "two", "out", "three"}, merged);
    EXPECT_EQ(r.out, "one\ntwo\nthree\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.ending(), "exit status 0");
}

// What was printed before the kill must survive, and the result must tell a timeout from an
// ordinary death by signal.
TEST_F(RunTest, AHangIsKilledAndReported) {
    kit::RunOptions opt;
    opt.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    kit::RunResult r = kit::run_program(fakeprog(), {"out", "started", "hang"}, opt);
    // Far above the 300 ms timeout to allow for a slow machine, yet it fails if the runner waits
    // much longer before killing.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_NE(r.describe().find("timed out (a hang)"), std::string::npos) << r.describe();
    // The assertions name the hang as well.
    EXPECT_FALSE(kit::RanClean(r));
    // Standard output is as expected here, so the message has to name the timeout for a reader to
    // see what went wrong.
    EXPECT_NE(std::string(kit::Ran(r, 0, "started\n", "").message()).find("timed out"),
              std::string::npos);
}

// Three ways a run can go wrong without a hang: death by its own signal, too much output, and no
// program to start.
TEST_F(RunTest, SignalsFloodsAndMissingPrograms) {
    kit::RunResult r = kit::run_program(fakeprog(), {"signal", "6"});
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_NE(r.ending().find("killed by signal 6"), std::string::npos) << r.ending();

    kit::RunOptions opt;
    // 1 << 20 is 1048576 bytes. The check below is "at least", so the runner may keep somewhat
    // more than the limit.
    opt.output_limit = 1 << 20;
    r = kit::run_program(fakeprog(), {"flood"}, opt);
    EXPECT_TRUE(r.output_cut);
    EXPECT_FALSE(r.exited);
    EXPECT_GE(r.out.size(), opt.output_limit);

    // A new, empty directory guarantees that the path does not exist.
    kit::TempDir tmp;
    try {
        kit::run_program(tmp.file("no-such-program"), {});
        // Reached only if run_program returns; a program that cannot be started must throw, not
        // give a result with a failing status.
        ADD_FAILURE() << "a missing program was run";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("no-such-program"), std::string::npos) << e.what();
    }
}

TEST_F(RunTest, EnvironmentIsTheCallersOnly) {
    // Inherited fault variables must not leak into a run that did not ask for them.
    setenv("OCHRE_DISK_FAIL", "write:1", 1);
    kit::RunOptions opt;
    // KIT_X is new and HOME replaces an inherited value, so both adding and overriding are tested.
    opt.env = {{"KIT_X", "1"}, {"HOME", "/elsewhere"}};
    kit::RunResult r = kit::run_program(
        fakeprog(), {"env", "OCHRE_DISK_FAIL", "env", "KIT_X", "env", "HOME"}, opt);
    // The environment belongs to the whole process, so the variable would otherwise stay set for
    // later tests.
    unsetenv("OCHRE_DISK_FAIL");
    EXPECT_EQ(r.out, "OCHRE_DISK_FAIL unset\nKIT_X=1\nHOME=/elsewhere\n");
}

// The fault options reach the program as environment variables, and the trace it writes comes back
// as transfers.
TEST_F(RunTest, TracedRunsPassTheFaultsAndReadTheTrace) {
    kit::FaultOptions f;
    f.fail = "read:4";
    f.crash = 2;
    // The doubled backslashes pass a literal \n that the fake program turns into a line end.
    // 4294967295 is the largest block number a uint32_t holds.
    kit::RunResult r = kit::run_traced(fakeprog(),
                                       {"env", "OCHRE_DISK_FAIL", "env", "OCHRE_DISK_CRASH",
                                        "trace", "R 0\\nW 0\\nR 7\\nW 4294967295\\n"},
                                       f);
    EXPECT_EQ(r.out, "OCHRE_DISK_FAIL=read:4\nOCHRE_DISK_CRASH=2\n");
    ASSERT_TRUE(r.traced);
    EXPECT_EQ(r.trace_error, "");
    EXPECT_EQ(r.transfers,
              (std::vector<kit::Transfer>{{'R', 0}, {'W', 0}, {'R', 7}, {'W', 4294967295u}}));
    // writes() and reads() split the transfers by kind and keep their order.
    EXPECT_EQ(r.writes(), (std::vector<uint32_t>{0, 4294967295u}));
    EXPECT_EQ(r.reads(), (std::vector<uint32_t>{0, 7}));
    EXPECT_TRUE(kit::Wrote(r, {0, 4294967295u}));
    // The list must match in full: {0} is only the first of the two writes.
    EXPECT_FALSE(kit::Wrote(r, {0}));

    // A run that wrote nothing to its trace transferred nothing.
    r = kit::run_traced(fakeprog(), {"env", "OCHRE_DISK_FAIL"}, {});
    EXPECT_EQ(r.out, "OCHRE_DISK_FAIL unset\n");
    EXPECT_TRUE(r.traced);
    EXPECT_TRUE(r.transfers.empty());

    // An unknown letter after a valid line, a missing number, a number one past the 32-bit range,
    // and trailing characters. Each must set trace_error, and RanClean must then refuse the run.
    for (const char *bad : {"R 1\\nX 2\\n", "W\\n", "R 4294967296\\n", "R 12a\\n"}) {
        r = kit::run_traced(fakeprog(), {"trace", bad}, {});
        EXPECT_NE(r.trace_error, "") << bad;
        EXPECT_FALSE(kit::RanClean(r));
    }
}

TEST_F(RunTest, ExpectationsShowBothTranscripts) {
    // PHASES loses its last newline here because "out" adds one of its own.
    kit::RunResult r = kit::run_program(
        fakeprog(), {"out", std::string(kit::PHASES.substr(0, kit::PHASES.size() - 1)), "err",
                     "ochreck: 5 blocks used (of 9); 1 directories; 0 files"});
    EXPECT_TRUE(kit::RanClean(r));
    EXPECT_TRUE(kit::RanClean(r, "5 blocks used (of 9); 1 directories; 0 files"));
    EXPECT_FALSE(kit::RanClean(r, "5 blocks used (of 10); 1 directories; 0 files"));
    EXPECT_TRUE(
        kit::Ran(r, 0, kit::PHASES, kit::diag({"5 blocks used (of 9); 1 directories; 0 files"})));

    // The status and standard error are both wrong while standard output matches, so the message
    // must report two differences.
    auto res = kit::Ran(r, 1, kit::PHASES, kit::diag({"Something (fixed)"}));
    // Stops here if the result is a success, whose message would hold none of the parts sought
    // below.
    ASSERT_FALSE(res);
    std::string msg = res.message();
    for (const char *part : {"expected exit status 1, it exit status 0",
                             "standard error differs at line 1: expected \"ochreck: Something "
                             "(fixed)\", got \"ochreck: 5 blocks used",
                             "=== expected", "=== actual"}) {
        EXPECT_NE(msg.find(part), std::string::npos) << part << "\n" << msg;
    }
}

} // namespace
