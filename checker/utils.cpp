#include "utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>

namespace {
uint32_t uniquecounter;
void (*fatalflush)();
} // namespace

void outofmemory() {
    fatal(EXIT_FATAL, "Out of memory");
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

void utils_reset() {
    uniquecounter = 0;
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

namespace {

// Writes "name: " and the formatted message as one line, in one write where it fits the
// stack buffer. false when the line could not be written whole.
bool writeline(const char *fmt, va_list ap) {
    char small[512];
    va_list again;
    va_copy(again, ap);
    int prefix = snprintf(small, sizeof small, "%s: ", program_invocation_short_name);
    int body = -1;
    if (prefix >= 0 && static_cast<size_t>(prefix) < sizeof small) {
        body = vsnprintf(small + prefix, sizeof small - static_cast<size_t>(prefix), fmt, ap);
    } else if (prefix >= 0) {
        body = vsnprintf(nullptr, 0, fmt, ap);
    }
    if (prefix < 0 || body < 0) {
        va_end(again);
        return false;
    }
    size_t len = static_cast<size_t>(prefix) + static_cast<size_t>(body);
    bool ok;
    if (len + 1 <= sizeof small) {
        small[len] = '\n';
        ok = fwrite(small, 1, len + 1, stderr) == len + 1;
    } else {
        // A long program name or a long path: the whole line is formatted on the heap.
        std::string line(len + 1, '\0');
        snprintf(line.data(), line.size(), "%s: ", program_invocation_short_name);
        vsnprintf(line.data() + prefix, line.size() - static_cast<size_t>(prefix), fmt, again);
        line[len] = '\n';
        ok = fwrite(line.data(), 1, len + 1, stderr) == len + 1;
    }
    va_end(again);
    return ok;
}

} // namespace

void report(Level level, const char *fmt, ...) {
    // One line, one write: the same text the host's warnx gives, but written whole, so that
    // lines stay intact beside standard output and a run with millions of warnings (a huge
    // sparse directory) is not slowed down by three writes a line.
    va_list ap;
    va_start(ap, fmt);
    bool written = writeline(fmt, ap);
    va_end(ap);
    if (!written) {
        fatal(EXIT_FATAL, "standard error: %s", strerror(errno));
    }
    if (level != Level::Warning) {
        setbadness(static_cast<int>(level));
    }
}

void fatal(int status, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeline(fmt, ap);
    va_end(ap);
    // Taken first, so that a failure inside the flush cannot come back here.
    if (void (*flush)() = fatalflush) {
        fatalflush = nullptr;
        flush();
    }
    exit(status);
}

void setfatalflush(void (*flush)()) {
    fatalflush = flush;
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
