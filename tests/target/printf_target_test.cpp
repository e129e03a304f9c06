// The formatted-output half of the runtime, run on the target through the stand-in: the shared
// table through snprintf, snprintf's sizes, printf's writes as the system-call trace shows
// them and as failing host descriptors make them fail, and the assertion reporter.

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "targetrun_harness.h"

// Size of the shared table, from the engine test that includes it.
extern const std::size_t pf_case_count;

namespace {

enum : int {
#define OCHRE_ERRNO(number, name, text) TARGET_E##name = number,
#include "../../target/include/ochre/errno.def"
#undef OCHRE_ERRNO
};

using rttest::target_program;

TEST(PrintfTarget, FormatsEveryCaseOfTheTableThroughSnprintf) {
    rttest::Run r = rttest::run_args({target_program("pf_format")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, std::to_string(pf_case_count) + " cases, 0 failed\n");
    EXPECT_EQ(r.err, "");
}

TEST(PrintfTarget, SnprintfStoresAtMostSizeMinusOneAndAlwaysReturnsTheFullLength) {
    rttest::Run r = rttest::run_args({target_program("pf_snprintf")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "size 8: 6 abc123\\0#\n"
                     "size 7: 6 abc123\\0#\n"
                     "size 6: 6 abc12\\0##\n"
                     "size 4: 6 abc\\0####\n"
                     "size 1: 6 \\0#######\n"
                     "size 0: 6 ########\n"
                     "null 0: 6 \n");
}

// printf's result and errno, as pf_printf reports them on descriptor 2.
std::string outcome(int result, int error) {
    return "result " + std::to_string(result) + " errno " + std::to_string(error) + "\n";
}

// pf_printf in MODE with descriptor 1 set up by stdout_setup in the child (which returns
// false if it failed); standard error stays a pipe for pf_printf's report.
struct redirected_run {
    int status = -1;
    std::string err;
};

redirected_run run_redirected(const char *mode, const std::function<bool()> &stdout_setup) {
    redirected_run run;
    std::string targetrun = rttest::targetrun_path();
    std::string program = target_program("pf_printf");
    std::string modearg = mode;
    char *argv[] = {targetrun.data(), program.data(), modearg.data(), nullptr};

    int errpipe[2];
    if (pipe(errpipe) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        if (dup2(errpipe[1], 2) < 0 || !stdout_setup())
            _exit(121);
        close(errpipe[0]);
        close(errpipe[1]);
        execv(argv[0], argv);
        _exit(122);
    }
    close(errpipe[1]);
    // The report is one short line, far below what a pipe holds, so waiting first is safe.
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    char buf[512];
    ssize_t n;
    while ((n = read(errpipe[0], buf, sizeof buf)) > 0)
        run.err.append(buf, static_cast<size_t>(n));
    close(errpipe[0]);
    return run;
}

// Descriptor 1 on a file that may not grow past limit bytes: writes beyond it fail with the
// "file too large" error, writes of nothing still succeed.
struct limited_run {
    redirected_run result;
    std::string written; // what reached the file
};

limited_run run_limited(const char *mode, long long limit) {
    rttest::TempDir dir;
    const std::string out = dir.path() + "/out";
    limited_run run;
    run.result = run_redirected(mode, [&] {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0)
            return false;
        close(fd);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        return setrlimit(RLIMIT_FSIZE, &lim) == 0;
    });
    run.written = rttest::read_text(out);
    return run;
}

// The writes to descriptor 1 in a system-call trace, each as its byte count and the bytes
// as the trace shows them.
std::vector<std::string> stdout_writes(const std::string &trace) {
    std::vector<std::string> writes;
    std::istringstream in(trace);
    std::string text;
    while (std::getline(in, text)) {
        unsigned int fd = 0;
        unsigned int count = 0;
        int rest = -1;
        if (std::sscanf(text.c_str(), "55 write(0x%8x, 0x%*8x, 0x%8x, 0x%*8x) = %n", &fd, &count,
                        &rest) == 2 &&
            rest >= 0 && fd == 1)
            writes.push_back(std::to_string(count) + " " + text.substr(rest));
    }
    return writes;
}

struct traced_run {
    rttest::Run run;
    std::vector<std::string> writes;
};

traced_run run_traced(const char *mode) {
    rttest::TempDir dir;
    const std::string trace = dir.path() + "/trace";
    traced_run t;
    t.run = rttest::run_args({"--trace", trace, target_program("pf_printf"), mode});
    t.writes = stdout_writes(rttest::read_text(trace));
    return t;
}

TEST(PrintfTarget, AnEmptyFormatWritesNothing) {
    traced_run t = run_traced("empty");
    EXPECT_EQ(t.run.status, 0);
    EXPECT_EQ(t.run.err, outcome(0, 0));
    EXPECT_EQ(t.run.out, "");
    EXPECT_TRUE(t.writes.empty());
}

TEST(PrintfTarget, EveryLiteralAndPaddingCharacterIsAWriteOfItsOwn) {
    // "hi %03d%-3s|\n" with 7 and "x": sign, prefix and body are one write each, empty or not.
    traced_run t = run_traced("runs");
    EXPECT_EQ(t.run.status, 0);
    EXPECT_EQ(t.run.err, outcome(11, 0));
    EXPECT_EQ(t.run.out, "hi 007x  |\n");
    std::vector<std::string> expected = {"1 1 \"h\"", "1 1 \"i\"", "1 1 \" \"",    "0 0 \"\"",
                                         "0 0 \"\"",  "1 1 \"0\"", "1 1 \"0\"",    "1 1 \"7\"",
                                         "0 0 \"\"",  "0 0 \"\"",  "1 1 \"x\"",    "1 1 \" \"",
                                         "1 1 \" \"", "1 1 \"|\"", "1 1 \"\\x0a\""};
    EXPECT_EQ(t.writes, expected);
}

TEST(PrintfTarget, AFailedWriteFailsTheCallEvenWhenLaterWritesSucceed) {
    // One literal character that cannot be written, then three empty pieces that can.
    limited_run run = run_limited("then-empty", 0);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, outcome(-1, TARGET_EFBIG));
    EXPECT_EQ(run.written, "");
}

TEST(PrintfTarget, AShortWriteIsContinuedAndItsFailureReported) {
    // The four-character body is cut to two; the rest is written again and fails.
    limited_run run = run_limited("long", 2);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.result.err, outcome(-1, TARGET_EFBIG));
    EXPECT_EQ(run.written, "ab");

    // With room for all of it, the same call succeeds.
    run = run_limited("long", 4);
    EXPECT_EQ(run.result.err, outcome(4, 0));
    EXPECT_EQ(run.written, "abcd");
}

TEST(PrintfTarget, AFailedCallReportsTheErrorOfItsFirstFailedWrite) {
    // A datagram socket that nobody reads: the literal characters fill its queue until
    // writes fail with "would block"; the text after them is too large for one datagram
    // and fails with a different error, which must not replace the first.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0) << std::strerror(errno);
    int sndbuf = 4096;
    ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    ASSERT_EQ(fcntl(pair[0], F_SETFL, O_NONBLOCK), 0);
    redirected_run run = run_redirected("two-errors", [&] { return dup2(pair[0], 1) == 1; });
    close(pair[0]);
    close(pair[1]);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, outcome(-1, TARGET_EAGAIN));
}

TEST(PrintfTarget, AnAssertionReportIsCutTo255Characters) {
    rttest::Run r = rttest::run_args({target_program("pf_assert"), "long"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    std::string full = "Assertion failed: " + std::string(300, 'e') + " (pf_assert line 7)\n";
    EXPECT_EQ(r.err, full.substr(0, 255));
}

TEST(PrintfTarget, AnAssertionReportNamesExpressionFileAndLine) {
    rttest::Run r = rttest::run_args({target_program("pf_assert"), "short"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Assertion failed: a == b (common/x line 42)\n");

    r = rttest::run_args({target_program("pf_assert"), "macro"});
    EXPECT_EQ(r.status, 255);
    // The macro names the file as the compiler saw it: only its last part is fixed here.
    const std::string head = "Assertion failed: argc == 99 (";
    const std::string file = "pf_assert.cpp line ";
    size_t at = r.err.find(file);
    ASSERT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
    ASSERT_NE(at, std::string::npos) << r.err;
    std::string line = r.err.substr(at + file.size());
    EXPECT_EQ(line, std::to_string(std::stoi(line)) + ")\n") << r.err;
}

} // namespace
