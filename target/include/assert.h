/* Assertions of target programs: a failure is reported on descriptor 2 and ends with 255. */
#ifndef OCHRE_ASSERT_H
#define OCHRE_ASSERT_H

#include <ochre/cdefs.h>

OCHRE_BEGIN_DECLS

OCHRE_NORETURN void __bad_assert(const char *file, int line, const char *expr);

OCHRE_END_DECLS

#define assert(expr) ((expr) ? (void)0 : __bad_assert(__FILE__, __LINE__, #expr))

#endif
