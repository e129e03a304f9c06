// The stand-in's loader refuses damaged executables and files it must not open before
// anything runs, its processor runs MIPS-I user-mode code and nothing else, its limits end
// a run, and the build's executable check refuses code for a newer instruction set or from
// the cross compiler's runtime library.
#include "image.h"
#include "machine.h"
#include "ochre_version.h"
#include "targetrun_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using rttest::run;
using rttest::run_args;
using rttest::RunRequest;
using rttest::target_program;
using rttest::TempDir;

uint32_t get32(const Bytes &b, size_t off) {
    return uint32_t{b.at(off)} << 24 | uint32_t{b.at(off + 1)} << 16 |
           uint32_t{b.at(off + 2)} << 8 | b.at(off + 3);
}

void put32(Bytes &b, size_t off, uint32_t v) {
    b.at(off) = static_cast<uint8_t>(v >> 24);
    b.at(off + 1) = static_cast<uint8_t>(v >> 16);
    b.at(off + 2) = static_cast<uint8_t>(v >> 8);
    b.at(off + 3) = static_cast<uint8_t>(v);
}

void put16(Bytes &b, size_t off, uint16_t v) {
    b.at(off) = static_cast<uint8_t>(v >> 8);
    b.at(off + 1) = static_cast<uint8_t>(v);
}

// Offset of the program header of the n-th loadable segment (the loader's messages name
// it by its index, "segment N").
size_t nth_load(const Bytes &b, unsigned n) {
    const uint32_t phoff = get32(b, 28);
    const unsigned phnum = unsigned{b.at(44)} << 8 | b.at(45);
    for (unsigned i = 0; i < phnum; ++i) {
        if (get32(b, phoff + 32 * i) == 1 && n-- == 0) {
            return phoff + 32 * i;
        }
    }
    ADD_FAILURE() << "too few loadable segments in the sample";
    return phoff;
}

size_t first_load(const Bytes &b) {
    return nth_load(b, 0);
}

struct Damage {
    const char *name;
    std::function<void(Bytes &)> patch;
    std::string message; // in the line after "targetrun: PATH: "; "#" stands for the index
};

TEST(Loader, RefusesDamagedExecutablesBeforeAnythingRuns) {
    const Bytes good = rttest::read_file(target_program("rt_status"));
    ASSERT_GT(good.size(), 52u);
    const Damage cases[] = {
        {"not ELF", [](Bytes &b) { b[1] = 'X'; }, "not an ELF file"},
        {"empty file", [](Bytes &b) { b.clear(); }, "not an ELF file"},
        {"64-bit", [](Bytes &b) { b[4] = 2; }, "64-bit ELF file, the target is 32-bit"},
        {"little-endian", [](Bytes &b) { b[5] = 1; },
         "little-endian ELF file, the target is big-endian"},
        {"wrong machine", [](Bytes &b) { put16(b, 18, 62); },
         "wrong machine 62, the target is MIPS (8)"},
        {"not MIPS-I", [](Bytes &b) { put32(b, 36, get32(b, 36) | 0x50000000u); },
         "not MIPS-I code (architecture field 5 in ELF flags 0x50001001)"},
        {"relocatable object", [](Bytes &b) { put16(b, 16, 1); },
         "not a statically linked executable (ELF type 1)"},
        {"ELF header cut short", [](Bytes &b) { b.resize(40); },
         "header cut short: 40 bytes, the ELF header needs 52"},
        {"program headers cut short", [](Bytes &b) { b.resize(get32(b, 28) + 40); },
         "header cut short: program headers end at byte"},
        {"segment outside the file",
         [](Bytes &b) {
             const size_t ph = first_load(b);
             put32(b, ph + 16, static_cast<uint32_t>(b.size() + 1));
             put32(b, ph + 20, static_cast<uint32_t>(b.size() + 1));
         },
         "segment # lies outside the file (bytes 0 to"},
        {"segment offset outside the file",
         [](Bytes &b) { put32(b, first_load(b) + 4, 0xfffffff0u); },
         "segment # lies outside the file (bytes 4294967280 to"},
        {"segment over the stack",
         [](Bytes &b) {
             const size_t ph = first_load(b);
             put32(b, ph + 8, 0x7ff00000u);
             put32(b, 24, 0x7ff00000u); // keep the entry inside the segment
         },
         "segment # (0x7ff00000 to 0x7ff"},
        {"segment in the kernel's half",
         [](Bytes &b) {
             const size_t ph = first_load(b);
             put32(b, ph + 8, 0x80000000u);
             put32(b, 24, 0x80000000u);
         },
         "segment # (0x80000000 to 0x800"},
        {"segment wrapping around", [](Bytes &b) { put32(b, first_load(b) + 20, 0xfff00000u); },
         "segment # (0x00400000 to 0x100300000) reaches into the kernel's address space"},
        {"entry point outside every segment", [](Bytes &b) { put32(b, 24, 0x00001000u); },
         "entry point 0x00001000 lies outside every executable segment"},
        {"no program headers", [](Bytes &b) { put16(b, 44, 0); }, "no program headers"},
        {"bad program header size", [](Bytes &b) { put16(b, 42, 56); },
         "program header size 56, expected 32"},
        {"overlapping segments",
         [](Bytes &b) { put32(b, nth_load(b, 1) + 8, get32(b, first_load(b) + 8) + 0x100); },
         "overlaps another segment"},
        {"too much memory", [](Bytes &b) { put32(b, first_load(b) + 20, 0x20000000u); },
         "segments need more than 256 MiB of memory"},
        {"run-time linking", [](Bytes &b) { put32(b, get32(b, 28), 3); },
         "needs run-time linking (program header 0)"},
        {"more file bytes than memory",
         [](Bytes &b) {
             const size_t ph = first_load(b);
             put32(b, ph + 20, get32(b, ph + 16) - 1);
         },
         "segment # holds more file bytes than memory"},
    };
    TempDir dir;
    for (const Damage &c : cases) {
        Bytes bytes = good;
        c.patch(bytes);
        std::string message = c.message;
        if (const size_t hash = message.find('#'); hash != std::string::npos) {
            message.replace(hash, 1, std::to_string((first_load(good) - get32(good, 28)) / 32));
        }
        const std::string path = dir.path() + "/damaged";
        const std::string trace = dir.path() + "/trace";
        rttest::write_file(path, bytes);
        const rttest::Run r = run_args({"--trace", trace, path});
        EXPECT_EQ(r.status, 126) << c.name;
        const std::string head = "targetrun: " + path + ": ";
        EXPECT_EQ(r.err.rfind(head, 0), 0u) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(message, head.size()), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": one line";
        EXPECT_EQ(r.out, "") << c.name;
        // Nothing ran: not even the trace file was started.
        EXPECT_FALSE(std::filesystem::exists(trace)) << c.name;
    }
    // The unpatched program runs.
    rttest::write_file(dir.path() + "/good", good);
    EXPECT_EQ(run_args({dir.path() + "/good", "3"}).status, 3);
}

TEST(Loader, RefusesWhatIsNoFileToRun) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0755), 0);
    const std::string prog = target_program("rt_status");
    std::filesystem::copy_file(prog, dir.path() + "/readonly");
    std::filesystem::permissions(dir.path() + "/readonly", std::filesystem::perms::owner_read);
    std::filesystem::copy_file(prog, dir.path() + "/nothing");
    std::filesystem::permissions(dir.path() + "/nothing", std::filesystem::perms::none);
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {dir.path() + "/missing", "No such file or directory"},
        {dir.path(), "Is a directory"},
        // Opening a FIFO for reading would wait for a writer.
        {dir.path() + "/fifo", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {dir.path() + "/readonly", "Permission denied"},
        {dir.path() + "/nothing", "Permission denied"},
    };
    for (const auto &c : cases) {
        const rttest::Run r = run_args({c.path, "3"});
        EXPECT_EQ(r.status, 126) << c.path;
        EXPECT_EQ(r.err, "targetrun: " + c.path + ": " + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// A program header table of the given loadable segments, appended to the file in place of
// its own: the original segments, then `extra` one-page segments of alternating protection.
Bytes with_extra_segments(const Bytes &good, unsigned extra) {
    Bytes b = good;
    const uint32_t phoff = get32(good, 28);
    const unsigned phnum = unsigned{good.at(44)} << 8 | good.at(45);
    while (b.size() % 4 != 0) {
        b.push_back(0);
    }
    const uint32_t table = static_cast<uint32_t>(b.size());
    b.insert(b.end(), good.begin() + phoff, good.begin() + phoff + 32 * phnum);
    for (unsigned i = 0; i < extra; ++i) {
        Bytes ph(32, 0);
        put32(ph, 0, 1);                         // PT_LOAD
        put32(ph, 8, 0x10000000u + i * 0x2000u); // vaddr, one page apart
        put32(ph, 20, 4096);                     // memsz
        put32(ph, 24, i % 2 == 0 ? 4u : 6u);     // R, RW
        put32(ph, 28, 4096);                     // align
        b.insert(b.end(), ph.begin(), ph.end());
    }
    put32(b, 28, table);
    put16(b, 44, static_cast<uint16_t>(phnum + extra));
    return b;
}

TEST(Loader, RefusesMoreSegmentsThanAStaticProgramHas) {
    const Bytes good = rttest::read_file(target_program("rt_status"));
    ASSERT_GT(good.size(), 52u);
    unsigned loads = 0;
    for (unsigned i = 0; i < (unsigned{good.at(44)} << 8 | good.at(45)); ++i) {
        loads += get32(good, get32(good, 28) + 32 * i) == 1 ? 1 : 0;
    }
    ASSERT_LT(loads, 16u);
    TempDir dir;
    const std::string path = dir.path() + "/segments";
    // Sixteen in all run; one more, or thousands, are refused at once.
    for (const unsigned extra : {16 - loads, 17 - loads, 4100u}) {
        rttest::write_file(path, with_extra_segments(good, extra));
        const rttest::Run r = run_args({path, "3"});
        if (loads + extra <= 16) {
            EXPECT_EQ(r.status, 3) << extra << ": " << r.err;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 126) << extra;
            EXPECT_EQ(r.err, "targetrun: " + path + ": more than 16 loadable segments\n");
        }
    }
}

// Every case of isa_cases.def, as the host sees it.
struct IsaCase {
    const char *name;
    int status;
    uint32_t word;
    const char *message;
};

const IsaCase kIsaCases[] = {
#define OCHRE_ISA(name, status, word, setup, probe, message) {#name, status, word, message},
#include "isa_cases.def"
#undef OCHRE_ISA
};

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

TEST(Isa, EveryMipsIUserModeInstructionRuns) {
    std::vector<std::string> args{target_program("isa_probe")};
    for (const IsaCase &c : kIsaCases) {
        if (c.status == 0) {
            args.emplace_back(c.name);
        }
    }
    ASSERT_GT(args.size(), 50u);
    const rttest::Run r = run_args(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // "NAME at ADDRESS" and "ok" for every case, in order.
    size_t pos = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string head = args[i] + " at 0x";
        ASSERT_EQ(r.out.compare(pos, head.size(), head), 0) << args[i] << " in " << r.out;
        pos = r.out.find('\n', pos) + 1;
        ASSERT_EQ(r.out.compare(pos, 3, "ok\n"), 0) << args[i] << " did not go on";
        pos += 3;
    }
    EXPECT_EQ(pos, r.out.size());
}

TEST(Isa, EveryOtherWordEndsTheProgramBeforeItRuns) {
    const std::string prog = target_program("isa_probe");
    size_t refused = 0;
    for (const IsaCase &c : kIsaCases) {
        if (c.status == 0) {
            continue;
        }
        ++refused;
        const rttest::Run r = run_args({prog, c.name});
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        // The instruction did not run: nothing follows the line with its address.
        const std::string head = std::string(c.name) + " at ";
        ASSERT_EQ(r.out.rfind(head, 0), 0u) << c.name << ": " << r.out;
        ASSERT_EQ(r.out.size(), head.size() + 11) << c.name << ": " << r.out;
        const std::string at = r.out.substr(head.size(), 10);
        const std::string what =
            c.status == 128 + 4
                ? "illegal instruction " + hex32(c.word) + " at " + at + ": " + c.message
                : std::string(c.message) + " " + hex32(c.word) + " at " + at;
        EXPECT_EQ(r.err, "targetrun: " + prog + ": " + what + "\n") << c.name;
        EXPECT_EQ(r.host_signal, 0) << c.name;
    }
    EXPECT_GT(refused, 100u);
}

// rt_slots KIND prints "at ADDRESS WORD" for the instruction the case is about; in the
// expected message, AT and WORD stand for those.
struct SlotCase {
    const char *kind;
    int status;
    std::string expected; // the message after "targetrun: PATH: ", or the output after "at"
};

TEST(DelaySlots, RunAsTheProcessorAndTheKernelWould) {
    const std::string prog = target_program("rt_slots");
    const std::string cop1 = ": cop1 needs coprocessor 1, which this machine lacks";
    const std::string branch = ": branch in a delay slot";
    const SlotCase cases[] = {
        // A coprocessor 1 branch in a register jump's slot is refused, and a fault before it
        // in the same block is reported as that fault.
        {"bc1f_jr", 132, "illegal instruction WORD at AT" + cop1},
        {"bc1t_jalr", 132, "illegal instruction WORD at AT" + cop1},
        {"mul_bc1f", 132, "illegal instruction WORD at AT: mul is MIPS32, not MIPS-I"},
        {"lw_bc1f", 135, "address error: misaligned load at 0x7ff"},
        // A write in a delay slot: then the branch's target (+2) when it is taken, else the
        // instruction after the slot (+1) and on; each runs once.
        {"syscall_taken", 0, "slot\nresult 2\n"},
        {"syscall_not_taken", 0, "slot\nresult 3\n"},
        {"syscall_jr", 0, "slot\nresult 2\n"},
        {"syscall_jal", 0, "slot\nresult 2\n"},
        {"syscall_then_branch", 0, "slot\nresult 1\n"},
        // A branch in a delay slot, taken or not, behind a branch taken or never taken.
        {"beq_beq", 132, "illegal instruction WORD at AT" + branch},
        {"bne_never", 132, "illegal instruction WORD at AT" + branch},
        {"bltz_zero", 132, "illegal instruction WORD at AT" + branch},
        {"j_bne", 132, "illegal instruction WORD at AT" + branch},
        {"jr_jal", 132, "illegal instruction WORD at AT" + branch},
        {"jalr_jr", 132, "illegal instruction WORD at AT" + branch},
        {"branch_reached", 0, "result 3\n"},
        // A fetch that fails after a jump names the jump.
        {"jr_unmapped", 139,
         "segmentation fault: instruction fetch at unmapped address "
         "0x10000000 (pc AT)"},
        {"jr_kernel", 135,
         "address error: instruction fetch at 0xa0001000 in the kernel's "
         "address space (pc AT)"},
        {"jr_misaligned", 135, "address error: misaligned instruction fetch at 0x"},
        {"jalr_unmapped", 139,
         "segmentation fault: instruction fetch at unmapped address "
         "0x10000000 (pc AT)"},
    };
    for (const SlotCase &c : cases) {
        const rttest::Run r = run_args({prog, c.kind});
        EXPECT_EQ(r.status, c.status) << c.kind << ": " << r.err;
        EXPECT_EQ(r.host_signal, 0) << c.kind;
        ASSERT_EQ(r.out.rfind("at 0x", 0), 0u) << c.kind << ": " << r.out;
        const std::string at = r.out.substr(3, 10);
        const std::string word = r.out.substr(14, 10);
        std::string expected = c.expected;
        for (const auto &[key, value] : {std::pair{"AT", at}, std::pair{"WORD", word}}) {
            for (size_t p = expected.find(key); p != std::string::npos; p = expected.find(key)) {
                expected.replace(p, std::string(key).size(), value);
            }
        }
        if (c.status == 0) {
            EXPECT_EQ(r.out.substr(25), expected) << c.kind;
            EXPECT_EQ(r.err, "") << c.kind;
        } else {
            EXPECT_EQ(r.out.size(), 25u) << c.kind << ": " << r.out;
            EXPECT_EQ(r.err.rfind("targetrun: " + prog + ": " + expected, 0), 0u)
                << c.kind << ": " << r.err;
        }
    }
    // The program reads the words it holds, also one that the emulator is given a
    // stand-in for.
    EXPECT_EQ(run_args({prog, "bc1f_jr"}).out.substr(14, 11), "0x45000001\n");
}

// A statically linked MIPS-I executable of the given words at 0x00400100, its entry, in
// one segment with the given flags (read and execute unless told).
Bytes tiny_executable(const std::vector<uint32_t> &words, uint32_t flags = 5) {
    Bytes b(0x100 + 4 * words.size(), 0);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
    std::copy(std::begin(ident), std::end(ident), b.begin());
    put16(b, 16, 2);           // ET_EXEC
    put16(b, 18, 8);           // EM_MIPS
    put32(b, 20, 1);           // EV_CURRENT
    put32(b, 24, 0x00400100u); // entry
    put32(b, 28, 52);          // program headers
    put32(b, 36, 0x1000);      // o32, MIPS-I
    put16(b, 40, 52);
    put16(b, 42, 32);
    put16(b, 44, 1);
    put32(b, 52, 1); // PT_LOAD of the whole file
    put32(b, 60, 0x00400000u);
    put32(b, 64, 0x00400000u);
    put32(b, 68, static_cast<uint32_t>(b.size()));
    put32(b, 72, static_cast<uint32_t>(b.size()));
    put32(b, 76, flags);
    put32(b, 80, 0x1000);
    for (size_t i = 0; i < words.size(); ++i) {
        put32(b, 0x100 + 4 * i, words[i]);
    }
    return b;
}

// Runs the image in a child process, as targetrun would, and gives the exit status, or
// 1000 plus the signal that ended the child.
int run_in_child(const targetrun::Image &image) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        targetrun::Options options;
        options.insn_limit = 10000;
        const targetrun::Outcome out = targetrun::machine_run(image, {"fuzz"}, {}, options);
        switch (out.kind) {
        case targetrun::Outcome::Exited:
            _exit(out.status & 0xff);
        case targetrun::Outcome::Faulted:
            _exit(128 + out.signal);
        case targetrun::Outcome::Limited:
            _exit(124);
        default:
            _exit(126);
        }
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(DelaySlots, NoWordEndsTheStandInItself) {
    // Random words in the delay slots of jr, jalr, j and a taken beq, and as the first word
    // of a block, followed by another: the run ends with the program's status or a fault of
    // the program, never with a signal of the stand-in's own.
    constexpr uint32_t kExit[] = {0x24020003, 0x24040000, 0x0000000c}; // _exit(0)
    const uint32_t jumps[] = {0x01000008, 0x0100f809, 0x08100080, 0x1000003d, 0x081000c0};
    std::mt19937 rng(20261220);
    int runs = 0;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t jump = jumps[i % 5];
        // Half the words from the coprocessor opcodes, where the emulator is weakest.
        uint32_t word = static_cast<uint32_t>(rng());
        if (i % 2 == 0) {
            word = (0x10u + word % 4) << 26 | (static_cast<uint32_t>(rng()) & 0x03ffffffu);
        }
        const uint32_t next = static_cast<uint32_t>(rng());
        // 0x400100: $t0 = 0x400200; the jump; its slot; the word after it.
        std::vector<uint32_t> words(0x110 / 4, 0);
        words[0] = 0x3c080040;
        words[1] = 0x35080200;
        words[2] = jump;
        words[3] = jump == 0x081000c0 ? 0 : word;
        words[4] = next;
        std::copy(std::begin(kExit), std::end(kExit), words.begin() + 0x100 / 4);
        // 0x400300, where the last jump goes: the word first in its block, then another.
        words.resize(0x210 / 4, 0);
        words[0x200 / 4] = word;
        words[0x200 / 4 + 1] = next;
        std::copy(std::begin(kExit), std::end(kExit), words.begin() + 0x200 / 4 + 2);
        auto image = targetrun::image_parse("fuzz", tiny_executable(words));
        ASSERT_TRUE(std::holds_alternative<targetrun::Image>(image));
        const int status = run_in_child(std::get<targetrun::Image>(image));
        ++runs;
        EXPECT_TRUE(status >= 0 && status < 1000 && status != 128 + SIGABRT && status != 126)
            << std::hex << "jump 0x" << jump << " word 0x" << word << " next 0x" << next
            << ": status " << std::dec << status;
    }
    EXPECT_EQ(runs, 2000);
}

TEST(RunLimits, EndAProgramThatRunsTooLong) {
    const std::string spin = target_program("rt_spin");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message; // what follows "targetrun: PATH: "
    } cases[] = {
        {{"--limit", "1000", spin}, 124, "instruction limit reached (pc 0x"},
        {{"--timeout", "0.2", spin}, 124, "time limit reached (pc 0x"},
        {{"--timeout", "1", "--limit", "50000", spin}, 124, "instruction limit reached (pc 0x"},
        // A program that ends within the limits is not touched by them.
        {{"--limit", "100000", "--timeout", "60", spin, "1000"}, 0, ""},
        {{"--limit", "100000", target_program("rt_status"), "7"}, 7, ""},
    };
    for (const auto &c : cases) {
        const rttest::Run r = run_args(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
        if (c.message.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.rfind("targetrun: " + spin + ": " + c.message, 0), 0u) << r.err;
        }
    }
}

TEST(RunLimits, HoldForTheWholeRunAcrossExecv) {
    // rt_exec uses a few hundred instructions, then rt_spin, without end, the rest.
    const std::string spin = target_program("rt_spin");
    const rttest::Run r = run_args({"--limit", "5000", target_program("rt_exec"), spin});
    EXPECT_EQ(r.status, 124) << r.err;
    EXPECT_EQ(r.out, "exec " + spin + "\n");
    EXPECT_EQ(r.err.rfind("targetrun: " + spin + ": instruction limit reached (pc 0x", 0), 0u)
        << r.err;
    // The limit counts both images: 2 * 2400 instructions of rt_spin fit into it alone,
    // but not after rt_exec's.
    const rttest::Run alone = run_args({"--limit", "5000", spin, "2400"});
    EXPECT_EQ(alone.status, 0) << alone.err;
    const rttest::Run after =
        run_args({"--limit", "5000", target_program("rt_exec"), spin, spin, "2400"});
    EXPECT_EQ(after.status, 124) << after.err;
    const rttest::Run fits =
        run_args({"--limit", "5000", target_program("rt_exec"), spin, spin, "1000"});
    EXPECT_EQ(fits.status, 0) << fits.err;
}

TEST(RunLimits, StopAfterExactlyTheGivenCount) {
    // Straight code, then four turns of a loop whose load sits inside its block, then
    // _exit(0): 25 instructions. Read-only code is counted by block, writable code by
    // instruction; both stop after the limit-th instruction and name it.
    const std::vector<uint32_t> words = {
        0x24080004, // addiu $t0, $zero, 4
        0x3c090040, // lui $t1, 0x40
        0x2508ffff, // 1: addiu $t0, $t0, -1
        0x8d2a0100, // lw $t2, 0x100($t1)
        0x016a5821, // addu $t3, $t3, $t2
        0x1500fffc, // bne $t0, $zero, 1b
        0x018b6021, // addu $t4, $t4, $t3
        0x24040000, // addiu $a0, $zero, 0
        0x24020003, // addiu $v0, $zero, 3
        0x0000000c, // syscall
    };
    std::vector<uint32_t> trace = {0x400100, 0x400104};
    for (int turn = 0; turn < 4; ++turn) {
        for (uint32_t a = 0x400108; a <= 0x400118; a += 4) {
            trace.push_back(a);
        }
    }
    trace.insert(trace.end(), {0x40011c, 0x400120, 0x400124});
    for (const uint32_t flags : {5u, 7u}) {
        auto image = targetrun::image_parse("count", tiny_executable(words, flags));
        ASSERT_TRUE(std::holds_alternative<targetrun::Image>(image));
        for (uint64_t limit = 0; limit <= trace.size(); ++limit) {
            targetrun::Options options;
            options.insn_limit = limit;
            const targetrun::Outcome out =
                targetrun::machine_run(std::get<targetrun::Image>(image), {"count"}, {}, options);
            if (limit == trace.size()) {
                EXPECT_EQ(out.kind, targetrun::Outcome::Exited) << flags << ": " << out.message;
                EXPECT_EQ(out.executed, trace.size()) << flags;
                continue;
            }
            // No instruction has run yet at a limit of 0: the entry point is named.
            char pc[16];
            std::snprintf(pc, sizeof pc, "0x%08x", trace[limit == 0 ? 0 : limit - 1]);
            EXPECT_EQ(out.kind, targetrun::Outcome::Limited) << flags << " limit " << limit;
            EXPECT_EQ(out.message, "instruction limit reached (pc " + std::string(pc) + ")")
                << flags << " limit " << limit;
        }
    }
}

TEST(Accesses, EndBeforeAMisalignedOrKernelAddressIsReached) {
    // $t1 = BASE, then the access at 0x00400108 (or in the slot of a taken beq at
    // 0x0040010c), then _exit(0).
    const struct {
        uint32_t base;
        uint32_t access;
        bool in_slot;
        int signal;
        std::string message;
    } cases[] = {
        // The emulator names a page without write permission before a misaligned address.
        {0x00400101, 0xad2a0000, false, SIGSEGV,
         "segmentation fault: store to read-only address 0x00400101 (pc 0x00400108)"}, // sw
        {0x00400101, 0xa52a0000, true, SIGSEGV,
         "segmentation fault: store to read-only address 0x00400101 (pc 0x0040010c)"}, // sh
        {0x7ffefff1, 0x8d2a0000, false, SIGBUS,
         "address error: misaligned load at 0x7ffefff1 (pc 0x00400108)"}, // lw, the stack
        {0x80000001, 0x852a0000, false, SIGBUS,
         "address error: misaligned load at 0x80000001 in the kernel's address space (pc "
         "0x00400108)"}, // lh
        {0x80000003, 0x892a0000, true, SIGBUS,
         "address error: load at 0x80000003 in the kernel's address space (pc 0x0040010c)"}, // lwl
        {0xbfffffff, 0xb92a0000, false, SIGBUS,
         "address error: store at 0xbfffffff in the kernel's address space (pc 0x00400108)"}, // swr
        {0x7fffffff, 0xa12a0001, false, SIGBUS,
         "address error: store at 0x80000000 in the kernel's address space (pc 0x00400108)"}, // sb
        {0x80400100, 0x8d2a0000, false, SIGBUS,
         "address error: load at 0x80400100 in the kernel's address space (pc 0x00400108)"}, // lw
    };
    for (const auto &c : cases) {
        std::vector<uint32_t> words = {0x3c090000 | c.base >> 16, 0x35290000 | (c.base & 0xffff)};
        if (c.in_slot) {
            words.push_back(0x10000002); // beq $zero, $zero, the exit
        }
        words.insert(words.end(), {c.access, 0, 0x24020003, 0x24040000, 0x0000000c});
        for (const uint32_t flags : {5u, 7u}) {
            auto image = targetrun::image_parse("access", tiny_executable(words, flags));
            ASSERT_TRUE(std::holds_alternative<targetrun::Image>(image));
            const targetrun::Outcome out =
                targetrun::machine_run(std::get<targetrun::Image>(image), {"access"}, {}, {});
            // In writable code, the misaligned store is what is wrong.
            const std::string read_only = "segmentation fault: store to read-only address ";
            const bool writable = flags == 7 && c.message.rfind(read_only, 0) == 0;
            EXPECT_EQ(out.kind, targetrun::Outcome::Faulted) << c.message;
            EXPECT_EQ(out.signal, writable ? SIGBUS : c.signal) << c.message;
            EXPECT_EQ(out.message, writable ? "address error: misaligned store at " +
                                                  c.message.substr(read_only.size())
                                            : c.message)
                << flags;
        }
    }
}

TEST(CommandLine, HelpAndVersion) {
    const rttest::Run help = run_args({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: targetrun [--trace FILE] [--limit COUNT]", 0), 0u) << help.out;
    for (const char *option : {"--trace FILE", "--limit COUNT", "--timeout SECONDS", "124"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    const rttest::Run version = run_args({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("targetrun (ochre) ") + OCHRE_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

// Whether every line of text is a trace line: "NUMBER NAME(...".
bool only_trace_lines(const std::string &text) {
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            return false;
        }
        size_t i = pos;
        while (i < end && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        if (i == pos || i == end || text[i] != ' ' || text.find('(', i) > end) {
            return false;
        }
        pos = end + 1;
    }
    return true;
}

TEST(CommandLine, StartsWithoutStandardOutputOrError) {
    // With a descriptor closed, nothing of the run may take its place: the trace file
    // holds trace lines only, whatever the program or the stand-in prints.
    TempDir dir;
    const std::string trace = dir.path() + "/trace";
    RunRequest quiet{{"--trace", trace, target_program("printargs"), "hello"}, {}, {}};
    quiet.closed = {1};
    const rttest::Run r = run(quiet);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string text = rttest::read_text(trace);
    EXPECT_NE(text.find("55 write(0x00000001, "), std::string::npos) << text;
    EXPECT_TRUE(only_trace_lines(text)) << text;

    RunRequest silent{{"--trace", trace, target_program("rt_fault"), "null"}, {}, {}};
    silent.closed = {2};
    const rttest::Run f = run(silent);
    EXPECT_EQ(f.status, 128 + 11);
    text = rttest::read_text(trace);
    EXPECT_EQ(text.find("targetrun"), std::string::npos) << text;
    EXPECT_EQ(text.find("segmentation"), std::string::npos) << text;
}

TEST(CommandLine, OptionsComeBeforeTheProgram) {
    // Whatever follows the program is its own, options and "--" alike.
    const std::string prog = target_program("printargs");
    const rttest::Run own = run_args({"--limit=100000000", prog, "--limit", "5", "--", "-x"});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(own.out, "argc 5\nargv[0] " + prog +
                           "\nargv[1] --limit\nargv[2] 5\nargv[3] --\n"
                           "argv[4] -x\n");
    const rttest::Run ended = run_args({"--timeout", "100", "--", prog});
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out, "argc 1\nargv[0] " + prog + "\n");
    // Both spellings of a value take effect.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--limit=5", prog}, {"--limit", "5", prog}}) {
        const rttest::Run r = run_args(args);
        EXPECT_EQ(r.status, 124) << args[0] << " " << r.err;
    }
}

TEST(CommandLine, UsageErrors) {
    const std::string prog = target_program("rt_status");
    struct Case {
        std::vector<std::string> args;
        std::string problem;
    };
    for (const Case &c : std::vector<Case>{
             {{}, "no program given"},
             {{"--trace"}, "missing value for '--trace'"},
             {{"--trace", "/dev/null"}, "no program given"},
             {{"--bogus", "x"}, "unknown option '--bogus'"},
             {{"-x", prog}, "unknown option '-x'"},
             {{"--limit", "0", prog}, "--limit needs a whole number of instructions, not '0'"},
             {{"--limit", "-5", prog}, "--limit needs a whole number of instructions, not '-5'"},
             {{"--limit=12x", prog}, "--limit needs a whole number of instructions, not '12x'"},
             {{"--limit", "99999999999999999999999", prog},
              "--limit needs a whole number of instructions, not '99999999999999999999999'"},
             {{"--limit", "5", "--limit", "6", prog}, "--limit given twice"},
             {{"--timeout", "0", prog}, "--timeout needs a positive number of seconds, not '0'"},
             {{"--timeout", "1e3", prog},
              "--timeout needs a positive number of seconds, not '1e3'"},
             {{"--timeout", "1.2.3", prog},
              "--timeout needs a positive number of seconds, not '1.2.3'"},
             {{"--timeout", "", prog}, "--timeout needs a positive number of seconds, not ''"},
             {{"--trace", "/dev/null", "--trace", "/dev/null", prog}, "--trace given twice"}}) {
        const rttest::Run r = run_args(c.args);
        EXPECT_EQ(r.status, 2) << c.problem;
        EXPECT_EQ(r.err, "targetrun: " + c.problem + "\nTry 'targetrun --help'.\n");
        EXPECT_EQ(r.out, "");
    }
    TempDir dir;
    const rttest::Run r =
        run_args({"--trace", dir.path() + "/no/such/dir", target_program("rt_status")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

TEST(BuildCheck, RefusesNewerInstructionSetsAndTheCompilersRuntimeLibrary) {
    const std::string cmake = rttest::env_path("OCHRE_CMAKE");
    const std::string checkelf = rttest::env_path("OCHRE_TARGET_CHECKELF");
    const std::string samples = rttest::env_path("OCHRE_TARGET_SAMPLES");
    const auto check = [&](const std::string &elf) {
        return rttest::run_command(RunRequest{
            {cmake, "-DCHECKELF_KEEP=1", "-DELF=" + elf, "-DMAP=" + elf + ".map", "-P", checkelf},
            {},
            {}});
    };
    const rttest::Run good = check(target_program("rt_status"));
    EXPECT_EQ(good.status, 0) << good.err;

    const std::string mips32 = samples + "/rejected_mips32";
    const rttest::Run newer = check(mips32);
    EXPECT_NE(newer.status, 0);
    EXPECT_NE(newer.err.find("not MIPS-I code"), std::string::npos) << newer.err;
    // The stand-in refuses the same file.
    const rttest::Run ran = run_args({mips32});
    EXPECT_EQ(ran.status, 126);
    EXPECT_NE(ran.err.find("not MIPS-I code (architecture field 5"), std::string::npos) << ran.err;

    const rttest::Run libgcc = check(samples + "/rejected_libgcc");
    EXPECT_NE(libgcc.status, 0);
    EXPECT_NE(libgcc.err.find("links the cross compiler's runtime library"), std::string::npos)
        << libgcc.err;
    EXPECT_NE(libgcc.err.find("libgcc.a("), std::string::npos) << libgcc.err;
}

// How a run of the image ends: its exit status, or 128 plus the signal, and the message.
std::string outcome_of(const Bytes &file) {
    auto image = targetrun::image_parse("words", file);
    if (!std::holds_alternative<targetrun::Image>(image)) {
        return "not loaded";
    }
    targetrun::Options options;
    options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const targetrun::Outcome out =
        targetrun::machine_run(std::get<targetrun::Image>(image), {"words"}, {}, options);
    const int status = out.kind == targetrun::Outcome::Exited    ? out.status
                       : out.kind == targetrun::Outcome::Faulted ? 128 + out.signal
                                                                 : -1;
    return std::to_string(status) + " " + out.message;
}

TEST(ReadOnlyCode, EndsAsWritableCodeDoes) {
    // Code that cannot change is hooked only where a word needs a look; writable code at
    // every word. The same words end the same way in both, at the same address.
    constexpr uint32_t kExit0[] = {0x24040000, 0x24020003, 0x0000000c};
    struct Case {
        const char *name;
        int status;
        std::vector<uint32_t> words;
    };
    const Case cases[] = {
        {"misaligned lw", 135, {0x3c080040, 0x35080201, 0x00000000, 0x8d090000}},
        {"misaligned sw", 135, {0x3c087ffe, 0x3508fff1, 0x00000000, 0xad090000}},
        {"lb unmapped", 139, {0x3c081000, 0x00000000, 0x81090000}},
        {"add overflow", 136, {0x3c087fff, 0x01084820}},
        {"addi overflow", 136, {0x3c087fff, 0x3508ffff, 0x21090001}},
        {"break", 133, {0x24080001, 0x0000000d}},
        {"mul", 132, {0x24080001, 0x01084821, 0x71084802}},
        {"lwc1", 132, {0x3c080040, 0xc5000000}},
        {"jr unmapped", 139, {0x3c081000, 0x01000008, 0x25080004}},
        {"jr kernel", 135, {0x3c08a000, 0x01000008, 0x00000000}},
        {"jr misaligned", 135, {0x3c080040, 0x35080102, 0x01000008, 0x00000000}},
        {"beq unmapped", 139, {0x24080001, 0x10007fff, 0x00000000}},
        {"runs off the end", 139, {0x24080001}},
        // getpid in the slot of a taken beq: on at the target, which exits with 5.
        {"syscall in slot",
         5,
         {0x24040006, 0x24020005, 0x10000003, 0x0000000c, 0x24020003, 0x0000000c, 0x24040005,
          0x24020003, 0x0000000c}},
        {"branch in slot", 132, {0x24080001, 0x10000002, 0x10000001, 0x00000000}},
        {"plain", 0, {0x24080001, 0x01084821, 0x00084080, 0x15000001, 0x2508ffff}},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> words = c.words;
        if (std::string(c.name) != "runs off the end") {
            words.insert(words.end(), std::begin(kExit0), std::end(kExit0));
        }
        const std::string read_only = outcome_of(tiny_executable(words, 5));
        EXPECT_EQ(read_only.rfind(std::to_string(c.status) + " ", 0), 0u)
            << c.name << ": " << read_only;
        EXPECT_EQ(read_only, outcome_of(tiny_executable(words, 7))) << c.name;
    }
}

} // namespace
