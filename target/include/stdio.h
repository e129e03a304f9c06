/* Formatted output of the target runtime: unbuffered, every run goes straight to write. */
#ifndef OCHRE_STDIO_H
#define OCHRE_STDIO_H

#include <ochre/cdefs.h>
#include <stdarg.h>
#include <stddef.h>

OCHRE_BEGIN_DECLS

/* No format attribute: this engine's format language is not the C library's (any other
   character after a percent sign prints as itself), so the compiler's check would err. */
int printf(const char *fmt, ...);
int vprintf(const char *fmt, va_list ap);
int snprintf(char *buf, size_t size, const char *fmt, ...);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);

OCHRE_END_DECLS

#endif
