// Module main: the checker's driver, on top of every other module.
//
// A front end either hands its command line to ochreck_main, or sets up the process itself
// (descriptors 0 to 2 open, SIGPIPE ignored so that lost output ends the check with a status
// rather than a signal) and calls ochreck_check. A front end that shows progress installs a
// sink with progress_setsink (progress.h) first.
#pragma once

#include "report.h"

// The ochreck program: start-up, the command line, then the check. Returns the exit status.
int ochreck_main(int argc, char **argv);

// Checks and repairs the volume in the image at path, from a fresh state of every module:
// returns EXIT_CLEAN, EXIT_RECOV or EXIT_UNRECOV. A fatal stop (EXIT_FATAL, or the status of
// an inode missing from the table) ends the program after flushing what was written.
int ochreck_check(const char *path);

// Returns every module to its state at the start of a run (ochreck_check does this first).
void ochreck_reset();
