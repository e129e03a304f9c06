/* Error numbers of the target kernel, and the error number of the last failed call. */
#ifndef OCHRE_ERRNO_H
#define OCHRE_ERRNO_H

#include <ochre/cdefs.h>

OCHRE_BEGIN_DECLS

enum {
#define OCHRE_ERRNO(number, name, text) E##name = number,
#include <ochre/errno.def>
#undef OCHRE_ERRNO
};

/* Set by every failing system call; never cleared by a successful one. */
extern int errno;

OCHRE_END_DECLS

#endif
