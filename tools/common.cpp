/*
 * Prints program messages on standard error and parses size text into a block count that the
 * volume format can hold.
 */
#include "common.h"

#include "ochreformat.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace ochre {

void tools_say(const char *prog, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", prog);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

bool tools_parsesize(const char *text, bool bytes, uint64_t *blocks) {
    // strtoull on its own skips leading white space and accepts a minus sign, wrapping "-1" to a
    // huge value; requiring a digit first rules out both.
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char *end;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || end == text) {
        return false;
    }
    uint64_t mult = 1;
    if (bytes && *end != '\0') {
        switch (*end) {
        case 'K':
        case 'k':
            mult = 1ull << 10;
            break;
        case 'M':
        case 'm':
            mult = 1ull << 20;
            break;
        case 'G':
        case 'g':
            mult = 1ull << 30;
            break;
        default:
            return false;
        }
        end++;
    }
    // Dividing the limit by mult, rather than multiplying v first, keeps v * mult from overflowing
    // 64 bits.
    if (*end != '\0' || v == 0 || v > (uint64_t{OCHRE_MAXBLOCKS} * 512) / mult) {
        return false;
    }
    *blocks = bytes ? v * mult / 512 : v;
    return *blocks > 0 && *blocks <= OCHRE_MAXBLOCKS;
}

} // namespace ochre
