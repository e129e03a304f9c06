/* Shared spellings for the target runtime's headers, usable from C and C++. */
#ifndef OCHRE_CDEFS_H
#define OCHRE_CDEFS_H

#ifdef __cplusplus
#define OCHRE_BEGIN_DECLS extern "C" {
#define OCHRE_END_DECLS }
#else
#define OCHRE_BEGIN_DECLS
#define OCHRE_END_DECLS
#endif

#define OCHRE_NORETURN __attribute__((__noreturn__))

#endif
