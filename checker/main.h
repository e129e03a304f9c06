// Module main: the checker's driver, on top of every other module.
//
// A front end either hands its command line to ochreck_main, or sets up the process itself
// (descriptors 0 to 2 open, SIGPIPE ignored so that lost output ends the check with a status
// rather than a signal), builds its device stack and hands it to ochreck_check with its hooks.
#pragma once

#include "blockdev.h"
#include "progress.h"
#include "report.h"

#include <memory>

// What a front end hands the check beside its device.
struct CheckHooks {
    // The name in front of every line of the report and of every failure of the device.
    const char *program = "ochreck";
    // Receives the progress of each phase (progress.h); nothing is counted without one.
    ProgressSink progress = nullptr;
    // Ends the program on a fatal stop; exit() when null. Must not return.
    void (*end)(int status) = nullptr;
};

// The ochreck program: start-up, the command line, the image opened for reading and writing
// (with this build's layers, blockdev_wrapfaults), then the check. Returns the exit status.
int ochreck_main(int argc, char **argv);

// Checks and repairs the volume on dev, which the check owns and closes, from a fresh state
// of every module: returns EXIT_CLEAN, EXIT_RECOV or EXIT_UNRECOV. A failure of the device or
// a fatal stop (EXIT_FATAL, or the status of an inode missing from the table) ends the
// program, the latter after flushing what was written.
int ochreck_check(std::unique_ptr<ochre::BlockDev> dev, const CheckHooks &hooks);

// Ends a run whose device could not be opened as a failure of the device during the check
// ends it: "PROGRAM: MESSAGE" on standard error and EXIT_FATAL.
[[noreturn]] void ochreck_openfailed(const ochre::Status &st, const CheckHooks &hooks);

// Returns every module to its state at the start of a run (ochreck_check does this first).
void ochreck_reset();
