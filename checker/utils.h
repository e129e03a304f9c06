// Module utils: services shared by every checker module.
#pragma once

#include "main.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

// Allocation that never fails: running out of memory ends the check with EXIT_FATAL.
[[noreturn]] void outofmemory();
void *domalloc(size_t size);
void *dorealloc(void *ptr, size_t oldsize, size_t newsize);

// Buffers from domalloc, released when their owner goes.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using DomallocPtr = std::unique_ptr<T[], FreeDeleter>;

template <typename T>
DomallocPtr<T> domalloc_array(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) {
        outofmemory();
    }
    return DomallocPtr<T>(static_cast<T *>(domalloc(count * sizeof(T))));
}

// 0, 1, 2, ... on successive calls; one counter for the whole run, which utils_reset
// starts again from 0.
uint32_t uniqueid();
void utils_reset();

// Test-and-repair checks on fixed-size fields: each returns 1 when it changed the field.
int checknullstring(char *buf, size_t len);
int checkbadstring(char *str);
int checkzeroed(void *buf, size_t len);

// The one reporting path: prints a problem's line on the error stream and records what it
// means for the exit status, in one call. Warning records nothing. A line that cannot be
// written stops the check with EXIT_FATAL, as lost output does everywhere.
enum class Level { Warning = 0, Recov = EXIT_RECOV, Unrecov = EXIT_UNRECOV };
void report(Level level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Ends the check at once with status: prints the line like report, lets the hook installed
// with setfatalflush make what the run has written durable, and exits.
[[noreturn]] void fatal(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void setfatalflush(void (*flush)());

// A name or path from the volume as it may be shown on a terminal: control bytes become
// a caret and a letter ("^A", "^["), DEL becomes "^?". Reads at most maxlen bytes.
std::string shown(const char *text, size_t maxlen = SIZE_MAX);

// Internal invariants, checked in every build.
[[noreturn]] void invariantfailed(const char *cond, const char *file, int line);
#define OCHRE_ASSERT(cond)                                                                         \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            invariantfailed(#cond, __FILE__, __LINE__);                                            \
        }                                                                                          \
    } while (0)
