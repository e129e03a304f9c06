/* String and memory functions of the target runtime. */
#ifndef OCHRE_STRING_H
#define OCHRE_STRING_H

#include <ochre/cdefs.h>
#include <stddef.h>

OCHRE_BEGIN_DECLS

size_t strlen(const char *s);
/* Only the low 8 bits of c count; searching for NUL yields the end of the text. */
char *strchr(const char *s, int c);

/* The compiler may call these for copies and fills even in freestanding code. */
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);

OCHRE_END_DECLS

#endif
