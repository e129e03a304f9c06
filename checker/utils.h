// Module utils: allocation that cannot fail, generated names, and the field checks shared by
// the modules above it. Builds only on module report.
#pragma once

#include "report.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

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
