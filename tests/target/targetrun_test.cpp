// The stand-in's loader refuses damaged executables before anything runs, and the build's
// executable check refuses code for a newer instruction set or from the cross compiler's
// runtime library.
#include "targetrun_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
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
    const rttest::Run missing = run_args({dir.path() + "/missing"});
    EXPECT_EQ(missing.status, 126);
    EXPECT_EQ(missing.err, "targetrun: " + dir.path() + "/missing: No such file or directory\n");
    const rttest::Run directory = run_args({dir.path()});
    EXPECT_EQ(directory.status, 126);
    EXPECT_EQ(directory.err, "targetrun: " + dir.path() + ": Is a directory\n");
}

TEST(CommandLine, UsageErrors) {
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {}, {"--trace"}, {"--trace", "/dev/null"}, {"--bogus", "x"}}) {
        const rttest::Run r = run_args(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "usage: targetrun [--trace FILE] PROGRAM [ARG...]\n");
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

} // namespace
