// Module main: the checker's driver and its repair status.
#pragma once

// Exit statuses; the first three are also the repair levels that setbadness records.
inline constexpr int EXIT_CLEAN = 0;   // nothing wrong, nothing written
inline constexpr int EXIT_RECOV = 1;   // problems found and repaired
inline constexpr int EXIT_UNRECOV = 2; // at least one problem left standing
inline constexpr int EXIT_FATAL = 3;   // stopped: not an ochre volume, or out of memory
inline constexpr int EXIT_USAGE = 4;   // wrong command line

// Raises the worst repair level seen so far; never lowers it.
void setbadness(int level);

// Runs the whole check; returns the exit status (or does not return on a fatal error).
int ochreck_main(int argc, char **argv);
