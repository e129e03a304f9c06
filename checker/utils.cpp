/*
 * Allocation that ends the check instead of returning null, a run-wide counter, and field checks
 * that repair in place and return 1 so the caller knows to write the record back.
 */
#include "utils.h"

#include "ochrenames.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
uint32_t uniquecounter;
} // namespace

void outofmemory() {
    report_stop<Problem::OUT_OF_MEMORY>();
}

void *domalloc(size_t size) {
    // malloc(0) may return null, which would be mistaken for exhausted memory.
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
    // Overwrites the field's last byte, so len must be at least 1.
    buf[len - 1] = '\0';
    return 1;
}

// Stops only at a NUL, so a field that may lack one goes through checknullstring first.
int checkbadstring(char *str) {
    int changed = 0;
    for (; *str != '\0'; str++) {
        if (ochre::badnamebyte(*str)) {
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
    // True only if no word broke the loop: 472 zero bytes end at i = 472, leaving no tail to test.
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
