// The target runtime's lower half, run through the stand-in: start-up and exit status,
// the -1 and errno convention, getpid, execv, abort, the string functions, 64-bit
// division, and the faults that end a program.
#include "targeterrno.h"
#include "targetrun_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using rttest::run;
using rttest::run_args;
using rttest::RunRequest;
using rttest::target_program;
using rttest::TempDir;
namespace fs = std::filesystem;

// These tests look at programs from outside: they name a small target program with target_program,
// start it through run or run_args, and compare the returned Run with literal expectations.
// Options such as --trace go before the program's path, since whatever follows the path belongs to
// the program. Trace files are read once the run has ended, and Execv cases that need files lay
// them out in a TempDir that is also the working directory. Error numbers are taken from the TE_
// constants, the target's values. A fault of the program shows as status 128 plus a signal number
// while host_signal stays 0.
TEST(StartUp, MainsResultIsTheExitStatus) {
    const rttest::Run ret1 = run_args({target_program("rt_status")});
    EXPECT_EQ(ret1.status, 1);
    EXPECT_EQ(ret1.err, "");
    EXPECT_EQ(run_args({target_program("rt_status"), "42"}).status, 42);
    EXPECT_EQ(run_args({target_program("rt_status"), "0"}).status, 0);
    // Only the low 8 bits of the status reach the host.
    EXPECT_EQ(run_args({target_program("rt_status"), "257"}).status, 1);
}

TEST(StartUp, PassesArgumentsEnvironmentAndAnAlignedStack) {
    const std::string prog = target_program("rt_args");
    // The empty argument must keep its own slot: with the program's path as argv[0], argc is 4 and
    // argv[2] prints as nothing.
    const rttest::Run r = run(RunRequest{{prog, "one", "", "three"}, {}, {"RT_ONLY_HERE=1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The comparison stops at "envc " because the child inherits the test's whole environment
    // besides RT_ONLY_HERE, so the count differs between hosts.
    const std::string head =
        "argc 4\nargv[0] " + prog + "\nargv[1] one\nargv[2] \nargv[3] three\nenvc ";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_EQ(r.host_signal, 0);
}

TEST(Syscalls, FailureSetsErrnoAndSuccessLeavesIt) {
    using namespace targetrun;
    // Every host write gets a real buffer, even one of no bytes: the run is the same where
    // the host refuses a null one.
    RunRequest req{{target_program("rt_errno")}, {}, {}};
    req.null_buffer_faults = true;
    const rttest::Run r = run(req);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto e = [](uint32_t n) { return std::to_string(n); };
    // The order matters, because a successful call prints the errno left by the last failure:
    // "write(1) 3" still shows TE_BADF from write(9), and getpid still shows fork's TE_NOSYS. The
    // 3 and 10 are the lengths of "ok" and "to stderr" with their newlines.
    const std::string expected = "start 0 errno 0\n"
                                 "write(9) -1 errno " +
                                 e(TE_BADF) +
                                 "\n"
                                 "ok\n"
                                 "write(1) 3 errno " +
                                 e(TE_BADF) +
                                 "\n"
                                 "fork -1 errno " +
                                 e(TE_NOSYS) +
                                 "\n"
                                 "getpid>0 1 errno " +
                                 e(TE_NOSYS) +
                                 "\n"
                                 "write(null) -1 errno " +
                                 e(TE_FAULT) +
                                 "\n"
                                 "write(huge) -1 errno " +
                                 e(TE_FAULT) +
                                 "\n"
                                 "write(kernel) -1 errno " +
                                 e(TE_FAULT) +
                                 "\n"
                                 "write(0 bytes) 0 errno " +
                                 e(TE_FAULT) +
                                 "\n"
                                 "write(2) 10 errno " +
                                 e(TE_FAULT) +
                                 "\n"
                                 // standard input is /dev/null, open for reading only
                                 "write(0) -1 errno " +
                                 e(TE_BADF) + "\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "to stderr\n");
}

TEST(Syscalls, TraceShowsEveryCallWithArgumentsAndResult) {
    TempDir dir;
    const std::string trace = dir.path() + "/trace";
    const rttest::Run r = run_args({"--trace", trace, target_program("rt_errno")});
    EXPECT_EQ(r.status, 0);
    const std::string text = rttest::read_text(trace);
    // Only the descriptor is matched, since the buffer's address depends on how the program was
    // linked.
    EXPECT_NE(text.find("55 write(0x00000009, "), std::string::npos) << text;
    EXPECT_NE(text.find(") = -1 EBADF (" + std::to_string(targetrun::TE_BADF) + ")\n"),
              std::string::npos);
    EXPECT_NE(text.find("0 fork("), std::string::npos);
    EXPECT_NE(text.find(") = -1 ENOSYS ("), std::string::npos);
    // This is the write of no bytes: descriptor 1, then buffer and count both 0.
    EXPECT_NE(text.find("55 write(0x00000001, 0x00000000, 0x00000000, "), std::string::npos);
    // The bytes written follow the result, with the newline escaped so that a call stays on one
    // line of the trace.
    EXPECT_NE(text.find(") = 3 \"ok\\x0a\"\n"), std::string::npos);
    // The last call is _exit, and nothing follows it.
    const std::string last = "3 _exit(0x00000000, ";
    // This must be an assertion: a match proves that the text is longer than the 9 characters of
    // "= exit 0\n", whereas with an empty text size() - 9 would wrap around and substr would
    // throw.
    ASSERT_NE(text.rfind(last), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 9), "= exit 0\n");
    size_t lines = 0;
    for (char c : text) {
        lines += c == '\n';
    }
    // Every write of the program, plus fork, getpid and _exit.
    EXPECT_GT(lines, 40u);
}

TEST(Syscalls, EveryStubIssuesItsOwnNumberAndFailsWithEnosys) {
    TempDir dir;
    const std::string trace = dir.path() + "/trace";
    const rttest::Run r = run_args({"--trace", trace, target_program("rt_stubs")});
    EXPECT_EQ(r.status, 0) << "stubs that did not return -1 with ENOSYS";
    const std::string text = rttest::read_text(trace);
    const std::string nosys = ") = -1 ENOSYS (" + std::to_string(targetrun::TE_NOSYS) + ")\n";
    std::string expected;
#define OCHRE_SYSCALL(number, name)                                                                \
    if (number != 2 && number != 3 && number != 5 && number != 55) {                               \
        expected += #number " " #name "(";                                                         \
    }
#include "ochre/syscalls.def"
#undef OCHRE_SYSCALL
    // The 64-bit call comes last and is traced under number 0, hence as fork.
    expected += "0 fork(";
    // The trace lines without their arguments, in the order of the calls.
    std::string calls;
    size_t count = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = text.find('\n', pos);
        // The line keeps its newline because nosys ends with one, which ties the match to the end
        // of the line.
        const std::string line = text.substr(pos, end - pos + 1);
        pos = end + 1;
        // rfind with position 0 tests for a prefix. The program's own _exit is not one of the
        // failing stubs, so it is neither compared nor counted.
        if (line.rfind("3 _exit(", 0) == 0) {
            continue;
        }
        EXPECT_NE(line.find(nosys), std::string::npos) << line;
        // Cutting after the parenthesis drops the argument values, which are not part of the
        // expectation.
        calls += line.substr(0, line.find('(') + 1);
        ++count;
    }
    // One comparison of the joined text covers numbers, names, order and missing or repeated
    // calls.
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(count, 83u); // 86 stubs less execv, _exit, getpid and write, plus the 64-bit call
}

TEST(Syscalls, GetpidIsTheStandInsProcess) {
    const rttest::Run r = run_args({target_program("rt_getpid")});
    EXPECT_EQ(r.status, 0);
    // r.pid is what fork gave the harness; execve keeps the identifier, so it is also targetrun's.
    EXPECT_EQ(r.out, std::to_string(r.pid) + "\n");
}

TEST(Execv, ReplacesTheImageWithExactlyTheGivenArguments) {
    const std::string args = target_program("rt_args");
    const rttest::Run none = run_args({target_program("rt_exec"), args});
    EXPECT_EQ(none.status, 0) << none.err;
    // Nothing of rt_exec runs after the call: its "execv" line never comes.
    EXPECT_EQ(none.out.substr(0, none.out.find("envc ")), "exec " + args + "\nargc 0\n");

    // rt_exec takes the path first and passes on the rest from index 0: "x" becomes argv[0], not
    // the path, and argc is 3.
    const rttest::Run some = run_args({target_program("rt_exec"), args, "x", "", "last arg"});
    EXPECT_EQ(some.status, 0);
    EXPECT_EQ(some.out.substr(0, some.out.find("envc ")),
              "exec " + args + "\nargc 3\nargv[0] x\nargv[1] \nargv[2] last arg\n");
}

TEST(Execv, ResolvesARelativePathAgainstTheWorkingDirectory) {
    TempDir dir;
    fs::create_directory(dir.path() + "/bin");
    fs::copy_file(target_program("rt_args"), dir.path() + "/bin/prog");
    // The harness enters dir before it starts targetrun, so "bin/prog" exists only relative to
    // that directory.
    const rttest::Run r =
        run(RunRequest{{target_program("rt_exec"), "bin/prog", "only"}, dir.path(), {}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("envc ")), "exec bin/prog\nargc 1\nargv[0] only\n");
}

TEST(Execv, FailsWithTheMatchingErrorNumber) {
    using namespace targetrun;
    TempDir dir;
    // write_file also grants execute permission, so "text" gets past the permission check and is
    // refused for its content, with TE_NOEXEC.
    rttest::write_file(dir.path() + "/text", {'h', 'i', '\n'});
    fs::create_directory(dir.path() + "/sub");
    // Neither a FIFO nor a program without an execute bit is opened for reading.
    ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0755), 0);
    fs::copy_file(target_program("rt_args"), dir.path() + "/readonly");
    fs::permissions(dir.path() + "/readonly", fs::perms::owner_read | fs::perms::group_read);
    fs::copy_file(target_program("rt_args"), dir.path() + "/nothing");
    fs::permissions(dir.path() + "/nothing", fs::perms::none);
    // Apart from "/dev/null" the paths are relative to the temporary directory. "text/x" uses a
    // regular file as a directory, and "/dev/null" is refused because it is not a regular file,
    // whatever its permissions.
    const struct {
        std::string path;
        uint32_t error;
    } cases[] = {
        {"missing", TE_NOENT},  {"", TE_NOENT},        {"text", TE_NOEXEC},
        {"sub", TE_ISDIR},      {"text/x", TE_NOTDIR}, {"fifo", TE_ACCES},
        {"readonly", TE_ACCES}, {"nothing", TE_ACCES}, {"/dev/null", TE_ACCES},
    };
    for (const auto &c : cases) {
        const rttest::Run r = run(RunRequest{{target_program("rt_exec"), c.path}, dir.path(), {}});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.out, "exec " + c.path + "\nexecv -1 errno " + std::to_string(c.error) + "\n")
            << c.path;
        EXPECT_EQ(r.err, "") << c.path;
    }
}

TEST(Execv, RefusesBadPointersWithEfault) {
    const std::string fault = " -1 errno " + std::to_string(targetrun::TE_FAULT) + "\n";
    const rttest::Run r = run_args({target_program("rt_execbad")});
    EXPECT_EQ(r.status, 0) << r.err;
    // Five lines in the order of the calls: the program has to survive each bad pointer to reach
    // the next one.
    EXPECT_EQ(r.out, "null path" + fault + "null vector" + fault + "unmapped argument" + fault +
                         "kernel argument" + fault + "misaligned vector" + fault);
}

TEST(Termination, AbortEndsWith255AndPrintsNothing) {
    const rttest::Run r = run_args({target_program("rt_abort")});
    // 255 is an ordinary exit status here, not a signal added to 128, so no fault message may
    // appear either.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(Strings, StrlenAndStrchr) {
    const rttest::Run r = run_args({target_program("rt_string")});
    EXPECT_EQ(r.status, 0);
    // "+N" is the offset of the match. strchr converts its argument to char: 321 is 256 + 65, so
    // it finds the first 'A' at +2, and 256 becomes NUL, found at the end of "hello" at +5. A high
    // byte must match whether it is passed as a positive or a negative int.
    EXPECT_EQ(r.out, "strlen empty 0\n"
                     "strlen hello 5\n"
                     "strlen stops at NUL 2\n"
                     "strchr empty a null\n"
                     "strchr empty NUL +0\n"
                     "strchr hello NUL +5\n"
                     "strchr hello l +2\n"
                     "strchr hello z null\n"
                     "strchr xyAzA 321 +2\n"
                     "strchr hello 256 +5\n"
                     "strchr high byte +1\n"
                     "strchr high byte negative +1\n");
}

TEST(Division, UnsignedSixtyFourBitQuotientAndRemainder) {
    // The pairs cover a zero dividend, a divisor larger than the dividend (5 / 9 gives 0 remainder
    // 5), equal operands, and divisors on both sides of 32 bits. For 2^32 + 5 divided by 2, the
    // high word carries into the low one: 2147483650 remainder 1.
    const std::vector<std::pair<uint64_t, uint64_t>> pairs = {
        {100, 7},
        {0, 5},
        {5, 9},
        {UINT64_MAX, 1},
        {UINT64_MAX, 3},
        {UINT64_MAX, UINT64_MAX},
        {UINT64_MAX, (uint64_t{1} << 63) + 1}, // the partial remainder overflows 64 bits
        {12345678901234567890u, 4294967296u},
        {12345678901234567890u, 4294967295u},
        {(uint64_t{1} << 32) + 5, 2},
        {4294967295u, 10},
        {0xfedcba9876543210u, 0x123456789u},
    };
    std::vector<std::string> args{target_program("rt_div")};
    std::string expected;
    for (const auto &[n, d] : pairs) {
        args.push_back(std::to_string(n));
        args.push_back(std::to_string(d));
        // The host's own division supplies the expected values, so no pair may have a divisor of
        // 0.
        expected += std::to_string(n / d) + " " + std::to_string(n % d) + "\n";
    }
    const rttest::Run r = run_args(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
}

TEST(Faults, EndWithAMessageNamingTheFaultAndItsAddress) {
    const std::string prog = target_program("rt_fault");
    // Status 139 (128 + 11) is an unmapped or read-only user address, 135 (128 + 7) a misaligned
    // address or one from 0x80000000 up, and 132 (128 + 4) an illegal instruction. The messages
    // are prefixes that stop where the digits depend on the program's layout.
    const struct {
        std::string kind;
        int status;
        std::string message;
    } cases[] = {
        {"unmapped", 128 + 11, "segmentation fault: load at unmapped address 0x10000000 (pc 0x"},
        {"null", 128 + 11, "segmentation fault: load at unmapped address 0x00000000 (pc 0x"},
        {"kernel", 128 + 7,
         "address error: load at 0x80001000 in the kernel's address space (pc 0x"},
        {"kernel-mapped", 128 + 7,
         "address error: load at 0xc0001000 in the kernel's address space (pc 0x"},
        {"kernel-top", 128 + 7,
         "address error: load at 0xfffffff0 in the kernel's address space (pc 0x"},
        {"kernel-jump", 128 + 7,
         "address error: instruction fetch at 0xa0001000 in the kernel's address space (pc 0x"},
        {"kernel-store", 128 + 7,
         "address error: store at 0x80400000 in the kernel's address space (pc 0x"},
        {"misaligned-store", 128 + 7, "address error: misaligned store at 0x7ff"},
        {"illegal", 128 + 4, "illegal instruction 0x78000000 at 0x004"},
        {"kernel-alias", 128 + 7, "address error: instruction fetch at 0x804"},
        // The program's code is not writable.
        {"rewrite", 128 + 11, "segmentation fault: store to read-only address 0x004"},
        {"jump", 128 + 7, "address error: misaligned instruction fetch at 0x00400002 (pc 0x"},
    };
    for (const auto &c : cases) {
        const rttest::Run r = run_args({prog, c.kind});
        EXPECT_EQ(r.status, c.status) << c.kind << ": " << r.err;
        EXPECT_EQ(r.err.rfind("targetrun: " + prog + ": " + c.message, 0), 0u)
            << c.kind << ": " << r.err;
        EXPECT_EQ(r.host_signal, 0) << c.kind;
    }
}

TEST(Faults, ARewrittenInstructionIsCheckedAgain) {
    // The same program with writable code: the site runs once as MIPS-I, then again
    // after its first word became mul.
    std::vector<uint8_t> bytes = rttest::read_file(target_program("rt_fault"));
    // 52 bytes is the size of a 32-bit ELF header, which keeps the unchecked indexes up to 45 in
    // range.
    ASSERT_GT(bytes.size(), 52u);
    // The file is big-endian: the offset of the program headers is the word at 28, their number
    // the halfword at 44.
    const uint32_t phoff = uint32_t{bytes[28]} << 24 | uint32_t{bytes[29]} << 16 |
                           uint32_t{bytes[30]} << 8 | bytes[31];
    const unsigned phnum = unsigned{bytes[44]} << 8 | bytes[45];
    for (unsigned i = 0; i < phnum; ++i) {
        const size_t ph = phoff + 32 * i;
        // In a 32-byte program header the type ends at byte 3 and the flags at byte 27. Type 1 is
        // a loadable segment and bit 0 means executable, so flags of 5 (read, execute) become 7.
        if (bytes.at(ph + 3) == 1 && (bytes.at(ph + 27) & 1) != 0) {
            bytes.at(ph + 27) |= 2; // PF_W on the executable segment
        }
    }
    TempDir dir;
    const std::string prog = dir.path() + "/rt_fault";
    // The copy needs the execute permission that write_file sets, or the loader would refuse it.
    rttest::write_file(prog, bytes);
    // With read-only code this case ends with 139 at the store; here the store succeeds and the
    // new instruction is what gets refused.
    const rttest::Run r = run_args({prog, "rewrite"});
    EXPECT_EQ(r.status, 128 + 4) << r.err;
    EXPECT_EQ(r.err.rfind("targetrun: " + prog + ": illegal instruction 0x71095002 at 0x004", 0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find(": mul is MIPS32, not MIPS-I\n"), std::string::npos) << r.err;
    // A jr's delay slot rewritten into bc1f: refused as such, not the end of the stand-in.
    const rttest::Run slot = run_args({prog, "rewrite-slot"});
    EXPECT_EQ(slot.status, 128 + 4) << slot.err;
    EXPECT_EQ(slot.host_signal, 0);
    EXPECT_EQ(slot.err.rfind("targetrun: " + prog + ": illegal instruction 0x45000001 at 0x004", 0),
              0u)
        << slot.err;
    EXPECT_NE(slot.err.find(": cop1 needs coprocessor 1, which this machine lacks\n"),
              std::string::npos)
        << slot.err;
}

TEST(Faults, ExitReadsAMisalignedKernelWordWhenExitReturns) {
    const std::string prog = target_program("rt_fault");
    EXPECT_EQ(run_args({prog, "exit"}).status, 7);
    // With this variable set the _exit call comes back, and the program runs on into the load.
    // 0xeeeee00f is no multiple of 4 and lies above 0x80000000, so the message names both.
    const rttest::Run r = run(RunRequest{{prog, "exit"}, {}, {"OCHRE_TARGETRUN_EXIT_RETURNS=1"}});
    EXPECT_EQ(r.status, 128 + 7);
    EXPECT_EQ(r.err.rfind("targetrun: " + prog +
                              ": address error: misaligned load at 0xeeeee00f in the kernel's "
                              "address space (pc 0x",
                          0),
              0u)
        << r.err;
}

} // namespace
