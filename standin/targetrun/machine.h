// Stands in for the target machine: one process of the target kernel, run on the Unicorn
// CPU emulator.
#pragma once

#include "image.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

struct uc_struct;

namespace targetrun {

struct Options {
    FILE *trace = nullptr;              // every system call, one line each, when set
    bool exit_returns = false;          // _exit returns to its caller (to test exit's fallback)
    std::optional<uint64_t> insn_limit; // instructions the run may still execute
    // The run ends when the clock passes this; the epoch (the default) for no limit.
    std::chrono::steady_clock::time_point deadline{};
};

// How a run of one image ended.
struct Outcome {
    enum Kind { Exited, Faulted, Limited, Replaced, Failed } kind = Failed;
    int status = 0;                // Exited: the status passed to _exit
    int signal = 0;                // Faulted: the host signal that matches the fault
    std::string message;           // Faulted, Limited or Failed: what happened
    uint64_t executed = 0;         // instructions executed by this image
    std::optional<Image> next;     // Replaced: the image that execv loaded
    std::vector<std::string> argv; // Replaced: its argument vector
};

// The argument and environment vectors are copied onto the new process's stack; an
// Outcome of kind Failed means that the process could not be set up or the emulator
// failed.
Outcome machine_run(const Image &image, const std::vector<std::string> &argv,
                    const std::vector<std::string> &envp, const Options &options);

// Total bytes that the strings and vectors of a new process's stack take, or nothing if
// they do not fit the room the stand-in gives them.
std::optional<uint32_t> machine_argsize(const std::vector<std::string> &argv,
                                        const std::vector<std::string> &envp);

} // namespace targetrun
