// snprintf and vsnprintf: the engine's output stored into the caller's buffer, cut silently at
// size - 1 characters; the result is always the length of the complete output.

#include <stdarg.h>
#include <stdio.h>

#include "__printf.h"

namespace {

struct sn_state {
    char *buf;
    unsigned int limit;
    unsigned int pos;
};

void __snprintf_send(void *sink, const char *chars, unsigned int count) {
    sn_state *sn = static_cast<sn_state *>(sink);
    for (unsigned int i = 0; i < count; i++) {
        if (sn->pos < sn->limit)
            sn->buf[sn->pos++] = chars[i];
    }
}

} // namespace

extern "C" int vsnprintf(char *buf, size_t size, const char *format, va_list args) {
    // Size 0 leaves the buffer untouched, so it may be the null pointer.
    if (size == 0) {
        sn_state sn = {buf, 0, 0};
        return __vprintf(__snprintf_send, &sn, format, args);
    }
    sn_state sn = {buf, static_cast<unsigned int>(size - 1), 0};
    int count = __vprintf(__snprintf_send, &sn, format, args);
    buf[sn.pos] = '\0';
    return count;
}

extern "C" int snprintf(char *buf, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int count = vsnprintf(buf, size, format, args);
    va_end(args);
    return count;
}
