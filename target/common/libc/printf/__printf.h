/*
 * The formatting engine behind printf and snprintf. It depends on nothing but the compiler,
 * so that the same source builds for the target and for host unit tests.
 */
#ifndef OCHRE_PRINTF_ENGINE_H
#define OCHRE_PRINTF_ENGINE_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Receives each run of output the moment it is produced; count may be 0 for an empty piece.
 * The engine never buffers, so a front end sees exactly the runs the format produces.
 */
typedef void (*__printf_sendfn)(void *sink, const char *chars, unsigned int count);

/* Formats into send and returns the number of characters handed to it. */
int __vprintf(__printf_sendfn send, void *sink, const char *format, __builtin_va_list args);

/* Reports a failed assertion on descriptor 2 and ends the process with status 255. */
__attribute__((noreturn)) void __bad_assert(const char *file, int line, const char *expr);

#ifdef __cplusplus
}
#endif

#endif
