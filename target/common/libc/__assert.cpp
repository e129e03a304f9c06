// The assertion reporter: one report line on descriptor 2, then the end of the process.

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" void __bad_assert(const char *file, int line, const char *expr) {
    // A fixed buffer: the reporter must work whatever state the program is in, and a report
    // longer than 255 characters is cut.
    char report[256];
    snprintf(report, sizeof report, "Assertion failed: %s (%s line %d)\n", expr, file, line);
    // Nothing more can be done if this write fails.
    (void)write(2, report, strlen(report));
    abort();
}
