/* Termination of a target program. */
#ifndef OCHRE_STDLIB_H
#define OCHRE_STDLIB_H

#include <ochre/cdefs.h>
#include <stddef.h>

OCHRE_BEGIN_DECLS

/* Ends the process through _exit; runs no handlers, since nothing is buffered. */
OCHRE_NORETURN void exit(int status);
/* Ends the process with status 255, printing nothing. */
OCHRE_NORETURN void abort(void);

OCHRE_END_DECLS

#endif
