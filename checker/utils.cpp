#include "utils.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>

namespace {
uint32_t uniquecounter;
} // namespace

void outofmemory() {
    errx(EXIT_FATAL, "Out of memory");
}

void *domalloc(size_t size) {
    void *p = malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        outofmemory();
    }
    return p;
}

void *dorealloc(void *ptr, size_t /*oldsize*/, size_t newsize) {
    void *p = realloc(ptr, newsize == 0 ? 1 : newsize);
    if (p == nullptr) {
        outofmemory();
    }
    return p;
}

uint32_t uniqueid() {
    return uniquecounter++;
}

int checknullstring(char *buf, size_t len) {
    if (memchr(buf, '\0', len) != nullptr) {
        return 0;
    }
    buf[len - 1] = '\0';
    return 1;
}

int checkbadstring(char *str) {
    int changed = 0;
    for (; *str != '\0'; str++) {
        if (*str == ':' || *str == '/') {
            *str = '_';
            changed = 1;
        }
    }
    return changed;
}

int checkzeroed(void *buf, size_t len) {
    auto *bytes = static_cast<unsigned char *>(buf);
    // Nearly every area checked is zero already: test whole words before touching bytes.
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t word;
        memcpy(&word, bytes + i, 8);
        if (word != 0) {
            break;
        }
    }
    if (i + 8 > len &&
        std::all_of(bytes + i, bytes + len, [](unsigned char c) { return c == 0; })) {
        return 0;
    }
    int changed = 0;
    for (size_t i = 0; i < len; i++) {
        if (bytes[i] != 0) {
            bytes[i] = 0;
            changed = 1;
        }
    }
    return changed;
}

void report(Level level, const char *fmt, ...) {
    // One line, one write: the same text the host's warnx gives, but written whole, so that
    // lines stay intact beside standard output and a run with millions of warnings (a huge
    // sparse directory) is not slowed down by three writes a line.
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int prefix = snprintf(small, sizeof small, "%s: ", program_invocation_short_name);
    int body = vsnprintf(small + prefix, sizeof small - static_cast<size_t>(prefix), fmt, ap);
    va_end(ap);
    if (prefix >= 0 && body >= 0 && static_cast<size_t>(prefix + body) + 1 < sizeof small) {
        small[prefix + body] = '\n';
        fwrite(small, 1, static_cast<size_t>(prefix + body) + 1, stderr);
    } else {
        va_start(ap, fmt);
        vwarnx(fmt, ap);
        va_end(ap);
    }
    if (level != Level::Warning) {
        setbadness(static_cast<int>(level));
    }
}

std::string shown(const char *text, size_t maxlen) {
    std::string out;
    for (size_t i = 0; i < maxlen && text[i] != '\0'; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out += '^';
            out += static_cast<char>(c ^ 0x40);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void invariantfailed(const char *cond, const char *file, int line) {
    warnx("internal error: invariant '%s' failed at %s:%d", cond, file, line);
    abort();
}
