// Runs a program (the checker, usually) on an image and captures what it did.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kit {

struct Transfer {
    char op; // 'R' or 'W'
    uint32_t block;
    bool operator==(const Transfer &) const = default;
};

struct RunResult {
    std::string program; // what was run, for messages
    bool exited = false; // ended by exit(): status is valid
    int status = -1;     // exit status
    int signal = 0;      // the signal that ended it, or 0
    bool timed_out = false;
    bool output_cut = false; // the output passed its limit and the program was stopped
    std::string out;         // standard output (and standard error, when merged)
    std::string err;         // standard error
    bool traced = false;     // transfers below are known (the fault-injecting checker ran)
    // Every transfer in order, as the disk library logs it before the transfer: a transfer
    // that was made to fail is listed too.
    std::vector<Transfer> transfers;
    std::string trace_error; // a trace line that could not be read, if any

    std::vector<uint32_t> reads() const;
    std::vector<uint32_t> writes() const;
    // How the run ended, in words: "exit status 1", "killed by signal 9 (Killed)", ...
    std::string ending() const;
    // Everything above, for a failure message.
    std::string describe() const;
};

struct RunOptions {
    std::chrono::milliseconds timeout{30000};
    // Standard error goes into `out` as well, interleaved as the program wrote it.
    bool merge_output = false;
    std::size_t output_limit = 64u << 20;                 // bytes per stream
    std::vector<std::pair<std::string, std::string>> env; // added to or replacing inherited
};

// Fault injection of the test-only checker: each left at its default is not requested.
struct FaultOptions {
    std::string fail;   // "read:<k>" or "write:<k>": that transfer fails with EIO
    uint32_t crash = 0; // the process kills itself right after the k-th write
    RunOptions run;
};

// Runs program with args. The inherited OCHRE_DISK_* variables are removed first, so that
// only what the caller asks for reaches it. Throws std::runtime_error if it cannot start.
RunResult run_program(const std::string &program, const std::vector<std::string> &args,
                      const RunOptions &opt = {});

// Paths of the checker and of its fault-injecting variant, from OCHRECK and OCHRECK_FAULTY
// (set by CTest); empty when the variable is unset or empty.
std::string checker_path();
std::string faulty_checker_path();

// Runs program like run_program with the fault-injection variables of opt set and
// OCHRE_DISK_TRACE naming a private file, whose lines then fill `transfers`.
RunResult run_traced(const std::string &program, const std::vector<std::string> &args,
                     const FaultOptions &opt = {});

// The real checker on one image (throws if OCHRECK is not set).
RunResult run_checker(const std::string &image, const RunOptions &opt = {});
// The fault-injecting checker on one image, with its transfers traced into a private file
// (throws if OCHRECK_FAULTY is not set).
RunResult run_faulty_checker(const std::string &image, const FaultOptions &opt = {});

} // namespace kit
