// printf and vprintf: every run of the engine's output is written to descriptor 1 at once.

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "__printf.h"

namespace {

// Writes one run, going on after a short count until the run is out or a write fails. The
// status word keeps the first failure of the call: a later write that succeeds must not hide
// output that was lost.
void __printf_send(void *sink, const char *chars, unsigned int count) {
    int *status = static_cast<int *>(sink);
    do {
        int written = write(1, chars, count);
        if (written < 0) {
            if (*status == 0)
                *status = errno;
            return;
        }
        if (written == 0 && count > 0) {
            // No progress: retrying could loop forever, and the rest of the run is lost.
            if (*status == 0)
                *status = EIO;
            return;
        }
        // A result above what was asked for counts as all of it.
        unsigned int done =
            static_cast<unsigned int>(written) < count ? static_cast<unsigned int>(written) : count;
        chars += done;
        count -= done;
    } while (count > 0);
}

} // namespace

extern "C" int vprintf(const char *format, va_list args) {
    int status = 0;
    int count = __vprintf(__printf_send, &status, format, args);
    if (status != 0) {
        errno = status;
        return -1;
    }
    return count;
}

extern "C" int printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = vprintf(format, args);
    va_end(args);
    return result;
}
