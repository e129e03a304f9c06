// The parts of a command line that every program shares: --help and --version on standard
// output, and one form for a wrong command line.
#pragma once

#include <string>

namespace ochre {

// True when argv is exactly PROG --help or PROG --version: the programs whose other
// command lines are fixed take these only as their sole argument.
bool cli_soleoption(int argc, char **argv, const char *option);

// The option that getopt has just refused with c ('?' unknown, ':' without its value), as
// the user wrote it: a letter inside a group such as -qx is no word of argv of its own.
std::string cli_badoption(char **argv, int c);

// Prints "PROG (ochre) VERSION" and returns cli_finish's status.
int cli_version(const char *prog, int failstatus);

// Writes out standard output and closes it, so that output lost on a full disk or a closed
// reader is an error rather than a silent success. Returns 0, or says on standard error
// what failed and returns failstatus.
int cli_finish(const char *prog, int failstatus);

// "PROG: message" and "Try 'TRYCMD --help'." on standard error; returns status. trycmd is
// the program, or the program and its subcommand.
__attribute__((format(printf, 4, 5))) int cli_usageerror(const char *prog, const char *trycmd,
                                                         int status, const char *fmt, ...);

} // namespace ochre
